#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include <QCoroTask>

#include "backend/query/DebugAccessGrant.h"
#include "foundation/Json.h"
#include "foundation/SessionScope.h"

class AirportService;
class ApiConfig;
class ApiMemoryCache;
class KeyManager;
class SecureStorage;
class V2QueryClient;
template <typename T>
class SharedTask;

// One operation per backend action: builds and checks the parameters, sends the action through the query
// client and turns the reply into what callers use; the sign-in operations also update the session store,
// the capability and user caches and the refresh credential. Holds no state beyond its collaborators, so
// every instance behaves alike.
class PanelApi {
public:
    struct Services {
        V2QueryClient* query = nullptr;  // each null = the process-wide one
        ApiConfig* config = nullptr;
        ApiMemoryCache* cache = nullptr;
        KeyManager* keys = nullptr;
        SecureStorage* storage = nullptr;
        AirportService* airport = nullptr;
    };

    PanelApi();
    explicit PanelApi(Services services);

    static PanelApi& instance();

    // Maps one element of a list reply ("items") to what the screens read; the default keeps it.
    using ItemNormalizer = std::function<Json(const Json& item)>;
    static void setOrderNormalizer(ItemNormalizer normalizer);

    // Sign-in and account.
    QCoro::Task<Json> login(QString email, QString password);
    QCoro::Task<Json> registerAccount(QString email, QString password, QString emailCode, QString inviteCode,
                                      QString recaptchaData);
    QCoro::Task<void> sendEmailVerify(QString email);
    QCoro::Task<void> forgetPassword(QString email, QString emailCode, QString newPassword);
    QCoro::Task<Json> tokenLogin(QString token, QString airportId);
    QCoro::Task<void> confirmDesktopLogin(QString sid, QString airportId);
    // "auth.logout", then the local session's removal whatever the backend answered; a failure of the
    // action is passed on. A removal that cannot be saved leaves a PendingSignOut.
    QCoro::Task<void> logout();
    // "auth.logout" alone, for a session the client has already ended and removed (its token given).
    QCoro::Task<void> sendLogout(QString sessionToken);
    // Removes the session token, the remembered password and the refresh credential: true when every
    // removal was saved.
    QCoro::Task<bool> removeLocalSession();
    // Where the local session is kept (a failed removal is judged by that folder: full or read-only).
    QString storeFolder() const;
    // Repeats the removals of an unfinished sign-out (at start, before a new sign-in is kept): true when
    // none is left.
    QCoro::Task<bool> finishPendingSignOut();
    QCoro::Task<Json> userInfo();
    // Shared by every caller that asked while it was on its way: read it in place.
    QCoro::Task<SharedJson> userSub();
    QCoro::Task<Json> routingRules();
    QCoro::Task<void> changePassword(QString oldPassword, QString newPassword);

    // Plans, orders, notices, invites.
    QCoro::Task<QList<Json>> fetchPlanList();
    QCoro::Task<QString> createOrder(qint64 planId, QString period, QString coupon);
    QCoro::Task<QString> payOrder(QString orderId, qint64 methodId);
    QCoro::Task<QList<Json>> fetchPaymentMethods();
    QCoro::Task<Json> checkCoupon(QString code, qint64 planId);
    QCoro::Task<QList<Json>> fetchOrders();
    QCoro::Task<void> cancelOrder(QString orderId);
    QCoro::Task<QList<Json>> fetchNoticeItems();
    QCoro::Task<Json> fetchInviteInfo();
    QCoro::Task<QString> generateInviteCode();

    // Devices, events, diagnostics (parameters built by their owners).
    QCoro::Task<Json> registerDevice(Json params);
    QCoro::Task<Json> deviceHeartbeat(Json params);
    QCoro::Task<Json> deviceList(Json params);
    QCoro::Task<void> removeDevice(Json params);
    QCoro::Task<void> reportDeviceEvent(Json params);
    QCoro::Task<Json> reportDeviceEvents(Json params);
    QCoro::Task<void> crashReport(Json params);
    QCoro::Task<Json> middlewareAddresses(Json params);
    QCoro::Task<Json> checkUpdate(Json params);
    QCoro::Task<DebugAccessGrant> verifyDebugCode(QString code);
    QCoro::Task<Json> debugLog(QString debugToken, QString action);

    // The cached capability map's answer: true while none is cached, else the stored boolean.
    bool hasCapability(const QString& key) const;

    // The plan store's and notice list's element normalisers.
    static Json normalizePlanItem(const Json& item);
    static Json normalizeNoticeItem(const Json& item);

private:
    enum class LoginKind { plain, token };
    QCoro::Task<Json> handleLoginReply(Json reply, LoginKind kind);
    // What a non-object element of "items" does: fails the list, or is left out (logged) while the rest is
    // listed.
    enum class OddItem { fails, skipped };
    QCoro::Task<QList<Json>> fetchItems(QString action, ItemNormalizer normalizer, OddItem odd = OddItem::fails);
    void checkAirport(const QString& airportId) const;

    V2QueryClient& query() const;
    ApiConfig& config() const;
    ApiMemoryCache& cache() const;
    KeyManager& keys() const;
    SecureStorage& storage() const;
    AirportService& airport() const;

    Services m_services;
    // The user.sub query under way, and the session it was asked for (see userSub).
    std::shared_ptr<SharedTask<Json>> m_userSub;
    SessionScope::Ticket m_userSubSession;
};
