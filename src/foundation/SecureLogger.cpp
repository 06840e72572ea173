#include "foundation/SecureLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThread>

#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/Clock.h"
#include "foundation/Crypto.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {
constexpr const char* kTag = "SecureLogger";
constexpr auto kUrl = QByteArray::Base64UrlEncoding;

std::optional<QByteArray> fromBase64Url(const QString& text)
{
    auto r = QByteArray::fromBase64Encoding(text.toLatin1(), kUrl | QByteArray::AbortOnBase64DecodingErrors);
    if (!r)
        return std::nullopt;
    return r.decoded;
}

void emptyFile(const QString& path)
{
    QFile f(path);
    if (AtomicFile::openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.flush();
        f.close();
    }
}
}  // namespace

SecureLogger::SecureLogger() = default;

SecureLogger::~SecureLogger()
{
    crypto::wipe(m_sessionKey);
}

SecureLogger& SecureLogger::instance() { return ServiceSlot<SecureLogger>::get(); }

void SecureLogger::installAsSink()
{
    Log::setSink([](const QString& line) { SecureLogger::instance().log(line); });
}

QString SecureLogger::localIsoText(qint64 microsSinceEpoch)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(microsSinceEpoch / 1000).toLocalTime();
    QString text = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const int micros = int(((microsSinceEpoch % 1000) + 1000) % 1000);
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QChar('0'));
    return text;
}

QString SecureLogger::stampedLine(qint64 microsSinceEpoch, const QString& message)
{
    return "[" + localIsoText(microsSinceEpoch) + "] " + message;
}

bool SecureLogger::isValidToken(const QString& token)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+\\.[0-9a-fA-F]+\\.[0-9a-fA-F]+$"));
    return pattern.match(token.trimmed()).hasMatch();
}

QString SecureLogger::encryptLine(const QString& line, const QByteArray& key)
{
    const QByteArray nonce = crypto::randomBytes(12);
    const QByteArray sealed = crypto::aesGcmEncrypt(key, nonce, line.toUtf8());
    return QString::fromLatin1(kMagic) + '.' + QString::fromLatin1(nonce.toBase64(kUrl)) + '.'
           + QString::fromLatin1(sealed.toBase64(kUrl));
}

std::optional<QString> SecureLogger::decryptLine(const QString& record, const QByteArray& key)
{
    const QStringList parts = record.split('.');
    if (parts.size() != 3 || parts[0] != QLatin1String(kMagic))
        return std::nullopt;
    const auto nonce = fromBase64Url(parts[1]);
    const auto sealed = fromBase64Url(parts[2]);
    if (!nonce || !sealed || nonce->isEmpty())
        return std::nullopt;
    const auto plain = crypto::aesGcmDecrypt(key, *nonce, *sealed);
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

std::optional<QString> SecureLogger::logFileLocked(bool create)
{
    if (m_logFile) {
        if (create && !QFile::exists(*m_logFile)) {
            AtomicFile::makeOwnerOnlyPath(QFileInfo(*m_logFile).absolutePath());
            QFile f(*m_logFile);
            if (AtomicFile::openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Append))
                f.close();
        }
        return m_logFile;
    }
    if (m_fileResolved && !create)
        return std::nullopt;
    m_fileResolved = true;
    const QString folder = AppPaths::appDataDir() + "/logs";
    const QString path = folder + "/debug.log.enc";
    if (create) {
        if (!AtomicFile::makeOwnerOnlyPath(folder))
            return std::nullopt;
        QFile f(path);
        if (!f.exists()) {
            if (!AtomicFile::openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Append))
                return std::nullopt;
            f.close();
        }
    }
    m_logFile = path;
    return m_logFile;
}

std::optional<QString> SecureLogger::logFile(bool create)
{
    std::lock_guard lock(m_mutex);
    return logFileLocked(create);
}

std::optional<QString> SecureLogger::logFilePath() { return logFile(false); }

bool SecureLogger::expiredLocked() const { return !m_sessionKey.isEmpty() && m_expiry && Clock::nowMs() >= m_expiryMs; }

void SecureLogger::log(const QString& message)
{
    std::unique_lock lock(m_mutex);
    if (m_sessionKey.isEmpty())
        return;
    if (expiredLocked()) {
        // The timer may have been held up (a suspended machine, a busy loop): the session ends at its
        // expiry regardless, and nothing after it is recorded.
        lock.unlock();
        if (QThread::currentThread() == thread())
            stopSession(true);
        else
            QMetaObject::invokeMethod(this, [this] { stopSession(true); }, Qt::QueuedConnection);
        return;
    }
    try {
        const QString line = stampedLine(Clock::nowUs(), message);
        // Only an open session shows the lines on the console too.
        Log::echo(line);
        const auto path = logFileLocked(true);
        if (!path)
            return;
        const QFileInfo info(*path);
        if (info.exists() && info.size() > kMaxFileBytes)
            emptyFile(*path);
        QFile f(*path);
        if (!AtomicFile::openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Append))
            return;
        f.write((encryptLine(line, m_sessionKey) + '\n').toUtf8());
        f.close();
    } catch (...) {
        // The sink never fails its caller.
    }
}

QString SecureLogger::readLocalLog()
{
    std::lock_guard lock(m_mutex);
    if (m_sessionKey.isEmpty() || !m_logFile)
        return {};
    try {
        QFile f(*m_logFile);
        if (!f.exists() || f.size() == 0)
            return {};
        const qint64 length = f.size();
        const qint64 start = std::max<qint64>(0, length - kReadTailBytes);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(start);
        const QString text = QString::fromUtf8(f.readAll());
        f.close();
        QStringList chunks = text.split('\n');
        if (start > 0 && !chunks.isEmpty())
            chunks.removeFirst();
        QStringList kept;
        for (const QString& chunk : chunks) {
            const QString record = chunk.trimmed();
            if (record.isEmpty())
                continue;
            const auto line = decryptLine(record, m_sessionKey);
            if (line && !line->isEmpty())
                kept << *line;
        }
        return kept.join('\n');
    } catch (...) {
        return {};
    }
}

void SecureLogger::startSession(const QString& debugToken, std::chrono::milliseconds lifetime)
{
    const QString token = debugToken.trimmed();
    if (!isValidToken(token))
        throw InvalidArgumentError(QStringLiteral("debug_token is invalid"));
    stopSession(false);
    QString expiryText;
    {
        std::lock_guard lock(m_mutex);
        logFileLocked(true);
        m_sessionKey = crypto::randomBytes(32);
        m_debugToken = token;
        m_expiryMs = Clock::nowMs() + lifetime.count();
        m_expiry = QDateTime::fromMSecsSinceEpoch(m_expiryMs).toLocalTime();
        expiryText = localIsoText(m_expiryMs * 1000);
        m_expiryTimer = new QTimer(this);
        m_expiryTimer->setSingleShot(true);
        connect(m_expiryTimer, &QTimer::timeout, this, [this] { stopSession(true); });
        m_expiryTimer->start(Timing::scaled(lifetime));
        if (m_logFile)
            emptyFile(*m_logFile);
    }
    emit enabledStates(true);
    const QString message = "Encrypted debug logging enabled until " + expiryText;
    Log::console(kTag, message);
    log(QStringLiteral("[%1] %2").arg(QLatin1String(kTag), message));
}

void SecureLogger::stopSession(bool announce)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_expiryTimer) {
            m_expiryTimer->stop();
            m_expiryTimer->deleteLater();
            m_expiryTimer = nullptr;
        }
        m_expiry.reset();
        m_expiryMs = 0;
        if (!m_sessionKey.isEmpty()) {
            crypto::wipe(m_sessionKey);
            m_lastWipedKey = m_sessionKey;
        }
        m_sessionKey.clear();
        m_debugToken.reset();
    }
    setLogText(QString());
    if (announce)
        emit enabledStates(false);
}

bool SecureLogger::isSessionOpen() const
{
    std::lock_guard lock(m_mutex);
    return !m_sessionKey.isEmpty() && m_debugToken.has_value();
}

std::optional<QString> SecureLogger::debugToken() const
{
    std::lock_guard lock(m_mutex);
    return m_debugToken;
}

std::optional<QDateTime> SecureLogger::expiry() const
{
    std::lock_guard lock(m_mutex);
    return m_expiry;
}

void SecureLogger::setLogText(const QString& text)
{
    if (m_logText == text)
        return;
    m_logText = text;
    emit logTextChanged();
}

QByteArray SecureLogger::sessionKeyForTest() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionKey;
}
