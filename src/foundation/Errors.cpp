/*
 * Builds the texts of the client's error types on request from their stored fields, and turns any
 * caught exception into text. An AppError's toString() is the source for both what() and
 * errorText().
 */
#include "foundation/Errors.h"

const char* AppError::what() const noexcept
{
    try {
        // Kept in the object because the returned pointer must outlive this call; it holds until
        // what() is called again or the object is destroyed. Building the text can throw, which a
        // noexcept function must not let out.
        m_what = toString().toStdString();
    } catch (...) {
        return "AppError";
    }
    return m_what.c_str();
}

QString WindowsTunRequiresAdminException::toString() const
{
    return QStringLiteral("WindowsTunRequiresAdminException: Windows TUN mode requires administrator privileges; "
                          "current process is asInvoker");
}

const WindowsTunRequiresAdminException& WindowsTunRequiresAdminException::instance()
{
    static const WindowsTunRequiresAdminException one;
    return one;
}

QString InvalidAirportException::toString() const { return QString::fromUtf8("无效的机场编号"); }

QString AirportSuspendedException::toString() const { return QString::fromUtf8("机场服务已暂停"); }

CoredFailure CoredFailure::httpError(QString message, std::optional<int> code)
{
    return CoredFailure(Kind::httpError, std::move(message), code);
}

CoredFailure CoredFailure::daemonNotRunning(QString reason)
{
    // The reason shares the field that holds the HTTP message.
    return CoredFailure(Kind::daemonNotRunning, std::move(reason), std::nullopt);
}

CoredFailure CoredFailure::capabilityMissing() { return CoredFailure(Kind::capabilityMissing, {}, std::nullopt); }

QString CoredFailure::kindText() const
{
    switch (m_kind) {
    case Kind::httpError:
        // Code 502 with "timeout" gives "cored HTTP error [502]: timeout"; without a code the
        // bracket is left out.
        return "cored HTTP error" + (m_code ? QStringLiteral(" [%1]").arg(*m_code) : QString()) + ": " + m_message;
    case Kind::daemonNotRunning:
        return "cored daemon not running: " + m_message;
    case Kind::capabilityMissing:
        return "embedded cored capability missing";
    }
    return {};
}

QString RhttpNetworkException::toString() const
{
    const QString err = m_cause.osErrorCode ? QString::number(*m_cause.osErrorCode) : QStringLiteral("null");
    // Passing the texts in one arg() call keeps a "%1" inside a target or message from being
    // replaced in turn.
    return QStringLiteral("RhttpNetworkException(%1 %2, errno=%3, transient=%4): %5")
        .arg(m_method, m_target, err, m_transient ? "true" : "false", m_cause.message);
}

QString errorText(const std::exception& e)
{
    // Asks toString() directly, which keeps the QString and avoids the bare "AppError" fallback of
    // what().
    if (auto* app = dynamic_cast<const AppError*>(&e))
        return app->toString();
    return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr error)
{
    try {
        // Rethrowing is the way to reach the stored object's type; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
