#include "backend/query/PanelApi.h"

#include <QRegularExpression>

#include "backend/provider/AirportService.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/KeyManager.h"
#include "backend/query/PendingSignOut.h"
#include "backend/query/V2QueryClient.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SharedTask.h"

namespace {

constexpr const char* kTag = "PanelApi";

PanelApi::ItemNormalizer& orderNormalizer()
{
    static PanelApi::ItemNormalizer normalizer;
    return normalizer;
}

// A reply member read as text: text as it is, a number by its decimal form, absent or null as "".
QString textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QString();
    if (it->is_string())
        return json::qstr(it->get<std::string>());
    if (it->is_number_integer())
        return QString::number(it->get<qint64>());
    return json::qstr(it->dump());
}

// An identifier or address of the reply: text, or absent or null as "". Anything else is a malformed
// reply: a number would be one order id or URL only by the client's guess at its decimal form.
QString strictTextOf(const Json& object, const char* key) { return json::textMember(object, key, "reply").value_or(QString()); }

void putWhenNonEmpty(Json& params, const char* key, const QString& value)
{
    if (!value.isEmpty())
        params[key] = json::utf8(value);
}

Json copyMember(const Json& item, const char* key, const char* fallback = nullptr)
{
    if (const auto it = item.find(key); it != item.end() && !it->is_null())
        return *it;
    if (fallback) {
        if (const auto it = item.find(fallback); it != item.end())
            return *it;
    }
    return nullptr;
}

}  // namespace

PanelApi::PanelApi() : PanelApi(Services{}) {}

PanelApi::PanelApi(Services services) : m_services(services) {}

PanelApi& PanelApi::instance() { return ServiceSlot<PanelApi>::get(); }

void PanelApi::setOrderNormalizer(ItemNormalizer normalizer) { orderNormalizer() = std::move(normalizer); }

V2QueryClient& PanelApi::query() const { return m_services.query ? *m_services.query : V2QueryClient::instance(); }
ApiConfig& PanelApi::config() const { return m_services.config ? *m_services.config : ApiConfig::instance(); }
ApiMemoryCache& PanelApi::cache() const { return m_services.cache ? *m_services.cache : ApiMemoryCache::instance(); }
KeyManager& PanelApi::keys() const { return m_services.keys ? *m_services.keys : KeyManager::instance(); }
SecureStorage& PanelApi::storage() const { return m_services.storage ? *m_services.storage : SecureStorage::instance(); }
AirportService& PanelApi::airport() const { return m_services.airport ? *m_services.airport : AirportService::instance(); }

// ---- sign-in ------------------------------------------------------------------------------------

QCoro::Task<Json> PanelApi::handleLoginReply(Json reply, LoginKind kind)
{
    // A sign-in that succeeds without a session would open a shell where every action fails: an answer with
    // no token is malformed, and the sign-in fails before anything of it is kept.
    if (!reply.is_object())
        throw FormatError(QStringLiteral("Login reply carries no session token"));
    if (const auto s = reply.find("s"); s != reply.end() && !s->is_null() && !s->is_string())
        throw FormatError(QStringLiteral("Login reply 's' must be text"));
    const QString token = json::stringAt(reply, "s").value_or(QString());
    if (token.trimmed().isEmpty())
        throw FormatError(QStringLiteral("Login reply carries no session token"));
    // Every part of the answer is read before anything of it is kept: a sign-in that the screen shows as
    // failed leaves no session behind for the next start to send.
    const auto caps = reply.find("caps");
    const bool hasCaps = caps != reply.end() && !caps->is_null();
    if (hasCaps && !caps->is_object())
        throw FormatError(QStringLiteral("Login reply 'caps' must be an object"));
    Json user = Json::object();
    if (const auto u = reply.find("u"); u != reply.end() && !u->is_null()) {
        if (!u->is_object())
            throw FormatError(QStringLiteral("Login reply 'u' must be an object"));
        user = *u;
    }
    // A sign-out that could not save its removals is finished before a new session is kept beside them.
    co_await finishPendingSignOut();
    co_await config().saveV2SessionToken(token);
    const SessionScope::Ticket session = cache().ticket();
    if (hasCaps)
        cache().setCapabilities(session, *caps);
    if (kind == LoginKind::token) {
        if (const auto refresh = reply.find("refresh_credential"); refresh != reply.end() && refresh->is_string() &&
                                                                   !refresh->get<std::string>().empty())
            co_await keys().saveRefreshCredential(json::qstr(refresh->get<std::string>()));
    }
    if (kind == LoginKind::token && !user.empty())
        cache().setUserMap(session, user);
    co_return user;
}

QCoro::Task<Json> PanelApi::login(QString email, QString password)
{
    Json params = Json::object();
    params["e"] = json::utf8(email);
    params["k"] = json::utf8(password);
    co_return co_await handleLoginReply(co_await query().query("auth.login", std::move(params)), LoginKind::plain);
}

QCoro::Task<Json> PanelApi::registerAccount(QString email, QString password, QString emailCode, QString inviteCode,
                                            QString recaptchaData)
{
    Json params = Json::object();
    params["e"] = json::utf8(email);
    params["k"] = json::utf8(password);
    putWhenNonEmpty(params, "ic", inviteCode);
    putWhenNonEmpty(params, "ec", emailCode);
    putWhenNonEmpty(params, "recaptcha_data", recaptchaData);
    co_return co_await handleLoginReply(co_await query().query("auth.register", std::move(params)), LoginKind::plain);
}

QCoro::Task<void> PanelApi::sendEmailVerify(QString email)
{
    const Json params = Json{{"e", json::utf8(email)}};
    co_await query().query("auth.send_verify", params);
}

QCoro::Task<void> PanelApi::forgetPassword(QString email, QString emailCode, QString newPassword)
{
    Json params = Json::object();
    params["e"] = json::utf8(email);
    putWhenNonEmpty(params, "ec", emailCode);
    putWhenNonEmpty(params, "k", newPassword);
    co_await query().query("auth.forget", std::move(params));
}

void PanelApi::checkAirport(const QString& airportId) const
{
    if (airportId.trimmed() != airport().currentAirportId())
        throw StateError(QString::fromUtf8("当前登录机场与二维码不匹配"));
}

QCoro::Task<Json> PanelApi::tokenLogin(QString token, QString airportId)
{
    const QString trimmed = token.trimmed();
    if (trimmed.isEmpty())
        throw InvalidArgumentError("token is required");
    if (airportId.trimmed().isEmpty())
        throw InvalidArgumentError("airportId is required");
    checkAirport(airportId);
    const Json params = Json{{"token", json::utf8(trimmed)}};
    co_return co_await handleLoginReply(co_await query().query("auth.token_login", params), LoginKind::token);
}

QCoro::Task<void> PanelApi::confirmDesktopLogin(QString sid, QString airportId)
{
    const QString trimmed = sid.trimmed();
    if (trimmed.isEmpty())
        throw InvalidArgumentError("sid is required");
    if (airportId.trimmed().isEmpty())
        throw InvalidArgumentError("airportId is required");
    checkAirport(airportId);
    const Json params = Json{{"sid", json::utf8(trimmed)}};
    co_await query().query("auth.confirm_desktop", params);
}

QString PanelApi::storeFolder() const { return storage().folder(); }

QCoro::Task<bool> PanelApi::removeLocalSession()
{
    // Each removal is tried whatever the one before did; the session token's memory copy is gone at once
    // even when its removal cannot be saved.
    bool removed = true;
    try {
        co_await config().saveV2SessionToken(std::nullopt);
    } catch (const std::exception& e) {
        Log::info(kTag, "Could not remove the session token: " + errorText(e));
        removed = false;
    }
    try {
        co_await storage().remove(QStringLiteral("auth_remembered_password"));
    } catch (const std::exception& e) {
        Log::info(kTag, "Could not remove the remembered password: " + errorText(e));
        removed = false;
    }
    try {
        co_await keys().clearRefreshCredential();
    } catch (const std::exception& e) {
        Log::info(kTag, "Could not clear the refresh credential: " + errorText(e));
        removed = false;
    }
    co_return removed;
}

QCoro::Task<bool> PanelApi::finishPendingSignOut()
{
    if (!PendingSignOut::isPending())
        co_return true;
    bool removed = co_await removeLocalSession();
    try {
        co_await config().clearAuthData();
    } catch (const std::exception& e) {
        Log::info(kTag, "Could not clear the session store: " + errorText(e));
        removed = false;
    }
    if (removed) {
        PendingSignOut::clear();
        Log::info(kTag, "The unfinished sign-out's removals are saved now");
    }
    co_return removed;
}

QCoro::Task<void> PanelApi::logout()
{
    std::exception_ptr failure;
    try {
        co_await query().query("auth.logout");
    } catch (...) {
        failure = std::current_exception();
    }
    // The session ends here whatever the backend answered: what cannot be removed from the disk now is
    // kept out of use and removed at the next start.
    const bool removed = co_await removeLocalSession();
    if (!removed)
        PendingSignOut::mark();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PanelApi::sendLogout(QString sessionToken)
{
    co_await query().queryAs("auth.logout", Json::object(), std::move(sessionToken));
}

QCoro::Task<Json> PanelApi::userInfo()
{
    Json reply = co_await query().query("user.info");
    if (const auto u = reply.find("u"); u != reply.end() && u->is_object())
        co_return Json(*u);
    co_return reply;
}

// The subscription is megabytes for a large list, and two readers ask for it as a session begins: the node
// list and the account's plan record (for the transport settings it carries). One answer serves every caller
// that asks while it is on its way, but only callers of the session it was asked for: a caller after a
// sign-out asks again for the account now signed in.
QCoro::Task<SharedJson> PanelApi::userSub()
{
    const SessionScope::Ticket session = cache().ticket();
    if (!m_userSub || m_userSub->isDone() || !(m_userSubSession == session)) {
        m_userSub = SharedTask<Json>::start(query().query("user.sub"));
        m_userSubSession = session;
    }
    const std::shared_ptr<SharedTask<Json>> running = m_userSub;
    SharedJson reply = co_await running->wait();
    // The answer is not held here once it is out: a caller that asks later asks again.
    if (m_userSub == running)
        m_userSub.reset();
    co_return reply;
}

QCoro::Task<Json> PanelApi::routingRules()
{
    const Json params = Json{{"accept_formats", Json::array({"rlrb-v1", "json"})}};
    co_return co_await query().query("user.routing_rules", params);
}

QCoro::Task<void> PanelApi::changePassword(QString oldPassword, QString newPassword)
{
    Json params = Json::object();
    params["old_password"] = json::utf8(oldPassword);
    params["new_password"] = json::utf8(newPassword);
    co_await query().query("user.change_pwd", std::move(params));
}

// ---- plans, orders, notices, invites --------------------------------------------------------------

QCoro::Task<QList<Json>> PanelApi::fetchItems(QString action, ItemNormalizer normalizer, OddItem odd)
{
    const Json reply = co_await query().query(action);
    QList<Json> out;
    const auto items = reply.find("items");
    if (items == reply.end() || !items->is_array())
        co_return out;
    for (const Json& item : *items) {
        if (!item.is_object() && odd == OddItem::skipped) {
            Log::info(kTag, QStringLiteral("Skipped an element of '%1' items that is not an object").arg(action));
            continue;
        }
        if (!item.is_object())
            throw FormatError(QStringLiteral("An element of '%1' items is not an object").arg(action));
        out.append(normalizer ? normalizer(item) : item);
    }
    co_return out;
}

// One plan the client cannot read costs only that plan, as one notice does: the store still sells the others.
QCoro::Task<QList<Json>> PanelApi::fetchPlanList()
{
    co_return co_await fetchItems("plan.list", &PanelApi::normalizePlanItem, OddItem::skipped);
}

QCoro::Task<QString> PanelApi::createOrder(qint64 planId, QString period, QString coupon)
{
    Json params = Json::object();
    params["pid"] = planId;
    params["period"] = json::utf8(period);
    putWhenNonEmpty(params, "coupon", coupon);
    const Json reply = co_await query().query("plan.order", std::move(params));
    co_return strictTextOf(reply, "oid");
}

QCoro::Task<QString> PanelApi::payOrder(QString orderId, qint64 methodId)
{
    Json params = Json::object();
    params["oid"] = json::utf8(orderId);
    params["mid"] = methodId;
    const Json reply = co_await query().query("plan.pay", std::move(params));
    co_return strictTextOf(reply, "url");
}

QCoro::Task<QList<Json>> PanelApi::fetchPaymentMethods() { co_return co_await fetchItems("pay.methods", {}); }

QCoro::Task<Json> PanelApi::checkCoupon(QString code, qint64 planId)
{
    Json params = Json::object();
    params["code"] = json::utf8(code);
    params["pid"] = planId;
    co_return co_await query().query("coupon.check", std::move(params));
}

QCoro::Task<QList<Json>> PanelApi::fetchOrders() { co_return co_await fetchItems("order.list", orderNormalizer()); }

QCoro::Task<void> PanelApi::cancelOrder(QString orderId)
{
    const Json params = Json{{"oid", json::utf8(orderId)}};
    co_await query().query("order.cancel", params);
}

// Unlike the other lists, a malformed element does not fail the call: it is handed on as it came, and
// the notice reader skips it while keeping the others.
QCoro::Task<QList<Json>> PanelApi::fetchNoticeItems()
{
    const Json reply = co_await query().query("notice.list");
    QList<Json> out;
    const auto items = reply.find("items");
    if (items == reply.end() || !items->is_array())
        co_return out;
    for (const Json& item : *items)
        out.append(item.is_object() ? normalizeNoticeItem(item) : item);
    co_return out;
}

QCoro::Task<Json> PanelApi::fetchInviteInfo() { co_return co_await query().query("invite.info"); }

QCoro::Task<QString> PanelApi::generateInviteCode() { co_return textOf(co_await query().query("invite.generate"), "code"); }

// ---- devices, events, diagnostics ------------------------------------------------------------------

QCoro::Task<Json> PanelApi::registerDevice(Json params) { co_return co_await query().query("device.register", std::move(params)); }
QCoro::Task<Json> PanelApi::deviceHeartbeat(Json params) { co_return co_await query().query("device.heartbeat", std::move(params)); }
QCoro::Task<Json> PanelApi::deviceList(Json params) { co_return co_await query().query("device.list", std::move(params)); }
QCoro::Task<void> PanelApi::removeDevice(Json params) { co_await query().query("device.remove", std::move(params)); }
QCoro::Task<void> PanelApi::reportDeviceEvent(Json params) { co_await query().query("device.event", std::move(params)); }
QCoro::Task<Json> PanelApi::reportDeviceEvents(Json params) { co_return co_await query().query("device.events", std::move(params)); }
QCoro::Task<void> PanelApi::crashReport(Json params) { co_await query().query("device.crash_report", std::move(params)); }
QCoro::Task<Json> PanelApi::middlewareAddresses(Json params) { co_return co_await query().query("mw.addresses", std::move(params)); }
QCoro::Task<Json> PanelApi::checkUpdate(Json params) { co_return co_await query().query("app.check_update", std::move(params)); }

QCoro::Task<DebugAccessGrant> PanelApi::verifyDebugCode(QString code)
{
    const QString trimmed = code.trimmed();
    if (trimmed.size() != 6)
        throw InvalidArgumentError("code is required");
    const Json params = Json{{"code", json::utf8(trimmed)}};
    co_return DebugAccessGrant::fromReply(co_await query().query("airport.2fa_verify", params));
}

QCoro::Task<Json> PanelApi::debugLog(QString debugToken, QString action)
{
    static const QRegularExpression tokenShape(QStringLiteral("^[0-9]+\\.[0-9a-fA-F]+\\.[0-9a-fA-F]+$"));
    const QString token = debugToken.trimmed();
    if (!tokenShape.match(token).hasMatch())
        throw InvalidArgumentError("debug_token is invalid");
    const QString verb = action.trimmed().toLower();
    if (verb != "enable" && verb != "disable" && verb != "tail")
        throw InvalidArgumentError("invalid debug.log action");
    Json params = Json::object();
    params["debug_token"] = json::utf8(token);
    params["action"] = json::utf8(verb);
    co_return co_await query().query("debug.log", std::move(params));
}

bool PanelApi::hasCapability(const QString& key) const { return cache().hasCapability(key); }

// ---- item normalisers ----------------------------------------------------------------------------

Json PanelApi::normalizePlanItem(const Json& item)
{
    static const char* const prices[][2] = {
        {"month_price", "month"},       {"quarter_price", "quarter"},       {"half_year_price", "half_year"},
        {"year_price", "year"},         {"two_year_price", "two_year"},     {"three_year_price", "three_year"},
        {"onetime_price", "onetime"},   {"reset_price", "reset"},
    };
    Json out = Json::object();
    for (const char* key : {"id", "name", "content", "group"}) {
        if (item.contains(key))
            out[key] = item[key];
    }
    for (const auto& pair : prices)
        out[pair[0]] = copyMember(item, pair[0], pair[1]);
    Json transfer = copyMember(item, "transfer_enable", "transfer");
    out["transfer_enable"] = transfer.is_null() ? Json(0) : transfer;
    for (const char* key : {"price", "reset_traffic_method"}) {
        if (item.contains(key))
            out[key] = item[key];
    }
    return out;
}

Json PanelApi::normalizeNoticeItem(const Json& item)
{
    Json out = Json::object();
    out["id"] = copyMember(item, "id");
    out["title"] = copyMember(item, "title");
    out["content"] = copyMember(item, "content");
    out["created_at"] = copyMember(item, "created_at", "createdAt");
    out["updated_at"] = copyMember(item, "updated_at", "updatedAt");
    return out;
}
