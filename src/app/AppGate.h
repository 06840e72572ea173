#pragma once

#include <chrono>
#include <optional>

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

class GateModel;
class QQuickWindow;

// The authentication gate as the running client drives it: holds the window's content back until three
// frames have been built (or 3 s passed), then checks the session — HTTP-ready wait of at most 3 s, the
// stored session verified online — keeps the splash for at least 1200 ms and shows sign-in or the signed-in
// view; sign-in success, logout and deep links come back through the model.
class AppGate : public QObject {
    Q_OBJECT
public:
    static constexpr int kFramesBeforeRelease = 3;
    static constexpr std::chrono::milliseconds kSplashFallback{3'000};
    static constexpr std::chrono::milliseconds kSecurityLimit{20'000};
    static constexpr std::chrono::milliseconds kHttpReadyLimit{3'000};
    static constexpr std::chrono::milliseconds kMinimumSplash{1'200};
    static constexpr std::chrono::milliseconds kUserInfoLimit{5'000};

    AppGate(GateModel* model, QObject* parent = nullptr);
    void watchFrames(QQuickWindow* window);
    void handleIncomingLink(const QString& link);

    // The notice shown on the sign-in screen when the secure transport could not start.
    static QString transportNoticeText(const QString& languageCode);
    void setLanguageCode(const QString& code) { m_language = code; }

signals:
    void checkFinished(bool authenticated);

private:
    void onFrame();
    void releaseSplash();
    QCoro::Task<void> checkAuth();
    QCoro::Task<bool> validateSession();
    QCoro::Task<void> onLoginSuccess();
    QCoro::Task<void> logout();

    QPointer<GateModel> m_model;
    QPointer<QQuickWindow> m_window;
    QElapsedTimer m_created;
    QTimer m_fallback;
    int m_frames = 0;
    bool m_released = false;
    QString m_pendingLink;
    QString m_language = QStringLiteral("en");
};
