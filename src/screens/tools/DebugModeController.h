#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/tools/ToolsSeams.h"

class SecureLogger;

// The tools page's hidden debug mode: the header gesture, the code check, turning the backend's debug
// logging and the local encrypted session on and off, the log viewer (local decrypted log merged with
// the backend's remote tail, polled every 5 s) and the QA crash triggers. Its texts are the page's
// built-in Chinese and English pairs.
class DebugModeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool debugEnabled READ debugEnabled NOTIFY changed)
    Q_PROPERTY(bool logsLoading READ logsLoading NOTIFY changed)
    Q_PROPERTY(QString logText READ logText NOTIFY changed)
    Q_PROPERTY(QString logFilePath READ logFilePath NOTIFY changed)
    Q_PROPERTY(QString statusCardText READ statusCardText NOTIFY changed)
    Q_PROPERTY(bool crashTestsShown READ crashTestsShown NOTIFY changed)
    Q_PROPERTY(bool verifyOpen READ verifyOpen NOTIFY changed)
    Q_PROPERTY(bool verifyBusy READ verifyBusy NOTIFY changed)
    Q_PROPERTY(QString verifyError READ verifyError NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds kPollInterval{5'000};
    static constexpr std::chrono::milliseconds kEnableRetryPause{250};
    static constexpr int kTokenRejected = 4003;

    struct Seams {
        std::shared_ptr<DebugBackend> backend;
        std::shared_ptr<CrashTriggers> crash;
        std::shared_ptr<Clipboard> clipboard;
        SecureLogger* logger = nullptr;  // null: the process-wide one
    };

    explicit DebugModeController(QObject* parent = nullptr);
    DebugModeController(Seams seams, QObject* parent = nullptr);
    ~DebugModeController() override;

    bool debugEnabled() const { return m_debugEnabled; }
    bool logsLoading() const { return m_logsLoading; }
    QString logText() const { return m_logText; }
    QString logFilePath() const;
    QString statusCardText() const;
    bool crashTestsShown();
    bool verifyOpen() const { return m_verifyOpen; }
    bool verifyBusy() const { return m_verifyBusy; }
    QString verifyError() const { return m_verifyError; }
    int titleTapCount() const { return m_titleTaps; }
    int subtitleTapCount() const { return m_subtitleTaps; }
    bool isPolling() const { return m_logPollTimer.isActive(); }

    // The page opened / closed: the session state, the shared log text and the listeners.
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();

    Q_INVOKABLE void onTitleTap();
    Q_INVOKABLE void onSubtitleTap();
    // The verify dialog's actions.
    Q_INVOKABLE void submit(const QString& code);
    Q_INVOKABLE void cancelVerify();
    Q_INVOKABLE void disable();
    Q_INVOKABLE void refreshLogs();
    Q_INVOKABLE void clearLogs();
    Q_INVOKABLE bool copyLog();

    // The crash card: the texts of a trigger, then the confirmation's answer.
    Q_INVOKABLE QString crashName(int kind) const;
    Q_INVOKABLE QString crashButtonLabel(int kind) const;
    Q_INVOKABLE QString crashConfirmTitle(int kind) const;
    Q_INVOKABLE QString crashConfirmButton(int kind) const;
    // Only a confirmed answer logs the line and fires the trigger, which ends the process.
    Q_INVOKABLE void confirmCrash(int kind, bool confirmed);

    // The page's built-in texts by name (title, bodies, buttons), in the interface language.
    Q_INVOKABLE QString text(const QString& name) const;

    QCoro::Task<void> submitDebugCode(QString code);
    QCoro::Task<void> enableDebugMode(DebugAccessGrant grant);
    QCoro::Task<void> disableDebugMode();
    QCoro::Task<void> loadLogs();

    static bool isUsable(const DebugAccessGrant& grant);
    // The token's leading seconds as a UTC time; none when not above zero.
    static std::optional<QDateTime> tokenExpiry(const QString& token);
    static QString describeDebugError(const std::exception& error);
    QString debugLogStatusText() const;

signals:
    void changed();
    // kind: "success", "error", "info".
    void toast(const QString& kind, const QString& text);

private:
    void onDebugStateChanged(bool enabled);
    void onSharedLogTextChanged();
    void startRemoteTailPolling();
    void openDebugVerify();
    void setLogText(const QString& text);
    SecureLogger& logger() const;
    bool live(const std::shared_ptr<bool>& alive) const { return *alive && m_shown; }

    Seams m_seams;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_shown = false;
    bool m_debugEnabled = false;
    bool m_logsLoading = false;
    QString m_logText;
    int m_titleTaps = 0;
    int m_subtitleTaps = 0;
    bool m_verifyOpen = false;
    bool m_verifyBusy = false;
    QString m_verifyError;
    QTimer m_logPollTimer;
    QList<QMetaObject::Connection> m_connections;
};
