/*
 * Sends one named action to the backend and returns the data part of its reply. Both entry points
 * settle the session token first, from the configuration or from the caller, and meet in one send
 * step that wraps the request, awaits the transport and unwraps the answer. Two fixed action sets
 * decide whether a token is attached and whether failover is allowed. A refused session is
 * reported to a process-wide observer before the failure reaches the caller.
 */
#include "backend/query/V2QueryClient.h"

#include <QSet>

#include "backend/account/SessionFailure.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/EncryptedHttpClient.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/ServiceSlot.h"

namespace {

const QSet<QString>& publicActions()
{
    static const QSet<QString> set = {
        "auth.login",      "auth.register",      "auth.send_verify", "auth.forget",        "auth.token_login",
        "airport.2fa_verify", "debug.log",       "device.register",  "device.list",        "device.remove",
        "device.heartbeat", "device.event",      "device.events",    "device.crash_report", "device.checkin",
        "mw.addresses",    "airport.config",     "app.check_update",
    };
    return set;
}

// Independent of the public set: auth.register is in both, while plan.order is only here, so it
// carries the session and is sent with failover off.
const QSet<QString>& noFailoverActions()
{
    static const QSet<QString> set = {
        "auth.register", "auth.forget",  "device.register", "device.remove",     "user.redeem",
        "user.change_pwd", "plan.order", "order.cancel",    "airport.2fa_verify",
    };
    return set;
}

// Shared by every client in the process; while it is empty, a refusal is just rethrown.
V2QueryClient::SessionRefusedObserver& sessionRefusedObserver()
{
    static V2QueryClient::SessionRefusedObserver observer;
    return observer;
}

}  // namespace

void V2QueryClient::setSessionRefusedObserver(SessionRefusedObserver observer)
{
    sessionRefusedObserver() = std::move(observer);
}

V2QueryClient::V2QueryClient() : V2QueryClient(nullptr, nullptr) {}

V2QueryClient::V2QueryClient(EncryptedHttpClient* transport, ApiConfig* config) : m_transport(transport), m_config(config) {}

V2QueryClient& V2QueryClient::instance() { return ServiceSlot<V2QueryClient>::get(); }

// Looked up at each use, so a client built without collaborators follows the process-wide
// instance.
EncryptedHttpClient& V2QueryClient::transport() { return m_transport ? *m_transport : EncryptedHttpClient::instance(); }
ApiConfig& V2QueryClient::config() { return m_config ? *m_config : ApiConfig::instance(); }

bool V2QueryClient::isPublicAction(const QString& action) { return publicActions().contains(action); }
bool V2QueryClient::allowsFailover(const QString& action) { return !noFailoverActions().contains(action); }

Json V2QueryClient::buildEnvelope(const QString& action, Json params, const std::optional<QString>& session, qint64 unixSeconds)
{
    Json envelope = Json::object();
    envelope["v"] = 2;
    envelope["a"] = json::utf8(action);
    envelope["p"] = params.is_null() ? Json::object() : std::move(params);
    // An empty token is sent as null, the same as none.
    envelope["s"] = session && !session->isEmpty() ? Json(json::utf8(*session)) : Json(nullptr);
    envelope["t"] = unixSeconds;
    return envelope;
}

QCoro::Task<Json> V2QueryClient::query(QString action, Json params)
{
    std::optional<QString> session;
    if (!isPublicAction(action))
        session = co_await config().getV2SessionToken();
    co_return co_await send(std::move(action), std::move(params), std::move(session));
}

QCoro::Task<Json> V2QueryClient::queryAs(QString action, Json params, QString sessionToken)
{
    std::optional<QString> session;
    // A public action goes out without the token even when the caller gave one.
    if (!isPublicAction(action))
        session = std::move(sessionToken);
    co_return co_await send(std::move(action), std::move(params), std::move(session));
}

QCoro::Task<Json> V2QueryClient::send(QString action, Json params, std::optional<QString> session)
{
    Json envelope = buildEnvelope(action, std::move(params), session, Clock::nowUs() / 1'000'000);
    Json reply;
    std::exception_ptr failure;
    try {
        reply = co_await transport().query(allowsFailover(action), std::move(envelope));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The observer gets the token this request carried, since the stored one may have changed
        // during the await; a request sent without a token is not reported.
        if (session && !session->isEmpty() && classifySessionFailure(failure) == SessionFailure::refused
            && sessionRefusedObserver())
            sessionRefusedObserver()(action, *session);
        std::rethrow_exception(failure);
    }
    // A missing or null "d" counts as success with nothing to return, so callers get an empty
    // object; an array or string there throws.
    const auto data = reply.find("d");
    if (data == reply.end() || data->is_null())
        co_return Json::object();
    if (!data->is_object())
        throw FormatError(QStringLiteral("Reply data of '%1' is not an object").arg(action));
    // Moved out of the reply: a subscription's data is megabytes, and a copy here would hold the window.
    co_return std::move(*data);
}
