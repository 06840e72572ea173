#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"

class ApiConfig;
class EncryptedHttpClient;

// Wraps a backend action and its parameters into the query envelope {v, a, p, s, t}, decides whether the
// session token goes along and whether the transport may fail over, and answers the reply's data object.
// Keeps no per-call state. Process-wide.
class V2QueryClient {
public:
    V2QueryClient();  // the transport's and session store's singletons
    V2QueryClient(EncryptedHttpClient* transport, ApiConfig* config);  // tests; null = the singleton

    static V2QueryClient& instance();

    // The reply's `d` (an empty object when missing or null). A `d` of another type is a FormatError.
    QCoro::Task<Json> query(QString action, Json params = Json::object());
    // The same for a session that has already left the session store (the backend's sign-out of a session
    // the client ended): the token goes along as given.
    QCoro::Task<Json> queryAs(QString action, Json params, QString sessionToken);

    // Told when the backend refused the session a query carried (the action and the token sent): the session
    // is over, whatever screen sent the query. Process-wide; empty: nobody is told.
    using SessionRefusedObserver = std::function<void(const QString& action, const QString& sessionToken)>;
    static void setSessionRefusedObserver(SessionRefusedObserver observer);

    static bool isPublicAction(const QString& action);
    static bool allowsFailover(const QString& action);
    static Json buildEnvelope(const QString& action, Json params, const std::optional<QString>& session, qint64 unixSeconds);

private:
    QCoro::Task<Json> send(QString action, Json params, std::optional<QString> session);
    EncryptedHttpClient& transport();
    ApiConfig& config();

    EncryptedHttpClient* m_transport = nullptr;
    ApiConfig* m_config = nullptr;
};
