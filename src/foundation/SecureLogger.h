#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

// The encrypted debug log. Owns the debug session (a random AES-256 key that exists only in memory,
// the backend-issued token, the expiry and its timer) and the file "debug.log.enc" in the "logs"
// folder of the application-data folder. While a session is open every line that reaches the log
// sink is stamped with the local time and appended as one "kzlog1.<nonce>.<ciphertext+tag>" record
// (base64url); with no session the sink does nothing at all. Records of an ended session can no
// longer be read by anyone, since their key is gone.
//
// installAsSink() makes it the sink behind Log::info / Log::line (done once at start-up).
class SecureLogger : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString logText READ logText WRITE setLogText NOTIFY logTextChanged)

public:
    SecureLogger();
    ~SecureLogger() override;

    static SecureLogger& instance();
    static void installAsSink();

    static constexpr const char* kMagic = "kzlog1";
    static constexpr qint64 kMaxFileBytes = 2'097'152;   // past this the file is emptied
    static constexpr qint64 kReadTailBytes = 196'608;    // the reader never loads more

    // The sink: stamps, encrypts and appends when a session is open. Never fails; any thread.
    void log(const QString& message);

    // The file, created (with its folders) when create is set; none when it cannot be resolved.
    std::optional<QString> logFile(bool create);
    std::optional<QString> logFilePath();

    static QString encryptLine(const QString& line, const QByteArray& key);
    static std::optional<QString> decryptLine(const QString& record, const QByteArray& key);
    // "[<local ISO 8601 time>] message", the time from microseconds since the epoch.
    static QString stampedLine(qint64 microsSinceEpoch, const QString& message);
    static QString localIsoText(qint64 microsSinceEpoch);
    static bool isValidToken(const QString& token);

    // The readable tail of the file under the current key; empty without a session.
    QString readLocalLog();

    // Opens a session; throws InvalidArgumentError("debug_token is invalid") for a malformed token.
    void startSession(const QString& debugToken, std::chrono::milliseconds lifetime);
    void stopSession(bool announce = true);

    bool isSessionOpen() const;
    std::optional<QString> debugToken() const;
    std::optional<QDateTime> expiry() const;
    QString logText() const { return m_logText; }
    void setLogText(const QString& text);

    // Tests: the key bytes of the open session (empty when none) and of the last closed one after wiping.
    QByteArray sessionKeyForTest() const;
    QByteArray lastWipedKeyForTest() const { return m_lastWipedKey; }

signals:
    void enabledStates(bool enabled);
    void logTextChanged();

private:
    bool expiredLocked() const;
    std::optional<QString> logFileLocked(bool create);

    mutable std::recursive_mutex m_mutex;  // the sink runs on whichever thread logged
    QByteArray m_sessionKey;
    QByteArray m_lastWipedKey;
    std::optional<QString> m_debugToken;
    std::optional<QDateTime> m_expiry;
    qint64 m_expiryMs = 0;
    QTimer* m_expiryTimer = nullptr;
    std::optional<QString> m_logFile;
    bool m_fileResolved = false;
    QString m_logText;
};
