/*
 * Holds backend replies and data derived from them in optional slots, where an empty slot means
 * nothing is known. Account writes pass a session ticket through admits; the typed templates in
 * the header then box their value in std::any and call the matching store method. Reads come in
 * three kinds: some drop an outlived slot as they find it, some only withhold it, and some hand
 * the value out whatever its age. Slots that may hold account JSON are wiped before their reset,
 * and clear ends the session before it empties anything.
 */
#include "foundation/ApiMemoryCache.h"

#include <QCoreApplication>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

// The random engine is seeded once here and then serves each lifetime draw. No lock guards the
// slots, so calls must come from the thread the purge timer fires in.
ApiMemoryCache::ApiMemoryCache(SessionScope* scope) : m_scope(scope), m_random(std::random_device{}())
{
    m_purgeTimer = new QTimer(QCoreApplication::instance());
    m_purgeTimer->setInterval(purgeInterval());
    // The timer is also the connection's context object, so deleting it ends the connection and
    // the lambda cannot run with a dangling this.
    QObject::connect(m_purgeTimer.data(), &QTimer::timeout, m_purgeTimer.data(), [this] { purgeExpired(); });
    m_purgeTimer->start();
}

ApiMemoryCache::~ApiMemoryCache()
{
    // The application may have deleted its child timer already; the QPointer is then null and the
    // delete does nothing.
    delete m_purgeTimer.data();
}

ApiMemoryCache& ApiMemoryCache::instance() { return ServiceSlot<ApiMemoryCache>::get(); }

// Must be asked before the slot is touched: a refused write leaves whatever the slot held as it
// was.
bool ApiMemoryCache::admits(Ticket session, const char* slot) const
{
    if (scope().holds(session))
        return true;
    Log::info("ApiMemoryCache", QStringLiteral("%1 of an ended session not cached").arg(QLatin1String(slot)));
    return false;
}

std::chrono::milliseconds ApiMemoryCache::purgeInterval() const { return Timing::scaled(kPurgeInterval); }

std::chrono::milliseconds ApiMemoryCache::subscriptionTtl()
{
    // Both ends are included. The draw runs from 0 to 720,000 ms on top of 1,800,000 - 360,000 =
    // 1,440,000 ms, giving 1,440,000 to 2,160,000 ms.
    std::uniform_int_distribution<qint64> spread(0, 2 * kSubscriptionTtlJitter.count());
    return kDefaultSubscriptionTtl - kSubscriptionTtlJitter + std::chrono::milliseconds(spread(m_random));
}

// A strictly greater age than the lifetime; an age equal to it still counts as young.
bool ApiMemoryCache::olderThan(qint64 storedUs, qint64 lifetimeMs)
{
    // Stored times are in microseconds and lifetimes in milliseconds, hence the factor. For a
    // lifetime of 300,000 ms, an age of 300,000,000 us is still young and 300,000,001 us is not.
    return Clock::nowUs() - storedUs > lifetimeMs * 1000;
}

qint64 ApiMemoryCache::lifetimeOrDrawn(std::optional<std::chrono::milliseconds> lifetime)
{
    // An explicit lifetime of zero is kept as given; only an absent one leads to a draw.
    return (lifetime ? *lifetime : subscriptionTtl()).count();
}

// Wiping ------------------------------------------------------------------------------------------------

void ApiMemoryCache::wipeMap(Json& object)
{
    if (!object.is_object())
        return;
    // The keys are copied first, so the loop that changes the values does not depend on live
    // iterators.
    std::vector<std::string> keys;
    keys.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    for (const auto& key : keys) {
        Json& value = object[key];
        if (value.is_object())
            wipeMap(value);
        else if (value.is_array())
            wipeList(value);
        // Runs after the recursion, so a nested container has been emptied from the inside out
        // before it is replaced.
        value = nullptr;
    }
    object.clear();
}

void ApiMemoryCache::wipeList(Json& array)
{
    if (!array.is_array())
        return;
    for (auto& element : array) {
        if (element.is_object())
            wipeMap(element);
        else if (element.is_array())
            wipeList(element);
        element = nullptr;
    }
    array.clear();
}

void ApiMemoryCache::wipeJson(Json& value)
{
    if (value.is_object())
        wipeMap(value);
    else if (value.is_array())
        wipeList(value);
}

void ApiMemoryCache::wipeAny(std::any& value)
{
    // The pointer form of any_cast answers null on another type instead of throwing, so a parsed
    // record passes through unchanged and is simply destroyed by the caller's reset.
    if (Json* j = std::any_cast<Json>(&value))
        wipeJson(*j);
    else if (auto* shared = std::any_cast<std::shared_ptr<Json>>(&value); shared && *shared)
        wipeJson(**shared);
}

// Parsed nodes ------------------------------------------------------------------------------------------

void ApiMemoryCache::storeNodes(std::any nodes, std::optional<std::chrono::milliseconds> lifetime)
{
    m_nodes = AnySlot{std::move(nodes), Clock::nowUs(), lifetimeOrDrawn(lifetime)};
}

const std::any* ApiMemoryCache::freshNodesAny()
{
    if (!m_nodes)
        return nullptr;
    if (olderThan(m_nodes->storedUs, m_nodes->lifetimeMs)) {
        m_nodes.reset();
        return nullptr;
    }
    // Points into the slot, so it holds only until the slot is replaced or reset; freshNodes
    // copies the list out at once.
    return &m_nodes->value;
}

bool ApiMemoryCache::isNodesStale() const { return !m_nodes || olderThan(m_nodes->storedUs, m_nodes->lifetimeMs); }

std::optional<std::chrono::milliseconds> ApiMemoryCache::nodesLifetime() const
{
    return m_nodes ? std::optional(std::chrono::milliseconds(m_nodes->lifetimeMs)) : std::nullopt;
}

void ApiMemoryCache::clearParsedNodes() { m_nodes.reset(); }

// Subscription body and source --------------------------------------------------------------------------

void ApiMemoryCache::setSubscriptionBody(Ticket session, QByteArray body, std::optional<QString> etag,
                                         std::optional<QString> key, std::optional<std::chrono::milliseconds> lifetime)
{
    if (!admits(session, "subscription body"))
        return;
    // The slot is replaced as a whole, so an etag or key of the previous body can never be paired
    // with the new one.
    m_body = BodySlot{std::move(body), std::move(etag), std::move(key), Clock::nowUs(), lifetimeOrDrawn(lifetime)};
}

std::optional<QByteArray> ApiMemoryCache::bodyForKey(const QString& key)
{
    // A body stored without a key matches no key, since an empty optional differs from any string;
    // freshBody can still return it. A mismatch leaves the slot in place.
    if (!m_body || m_body->key != key)
        return std::nullopt;
    if (olderThan(m_body->storedUs, m_body->lifetimeMs)) {
        m_body.reset();
        return std::nullopt;
    }
    return m_body->body;
}

std::optional<QString> ApiMemoryCache::etagForKey(const QString& key)
{
    if (!m_body || m_body->key != key)
        return std::nullopt;
    if (olderThan(m_body->storedUs, m_body->lifetimeMs)) {
        m_body.reset();
        return std::nullopt;
    }
    // None here can also mean that a fresh body is held but came without an etag.
    return m_body->etag;
}

void ApiMemoryCache::touchBody(const QString& key)
{
    // Restarts the age but keeps the lifetime: a body stored with 30 minutes and touched after 25
    // lasts until minute 55.
    if (m_body && m_body->key == key)
        m_body->storedUs = Clock::nowUs();
}

std::optional<QByteArray> ApiMemoryCache::freshBody()
{
    if (!m_body)
        return std::nullopt;
    if (olderThan(m_body->storedUs, m_body->lifetimeMs)) {
        m_body.reset();
        return std::nullopt;
    }
    return m_body->body;
}

std::optional<std::chrono::milliseconds> ApiMemoryCache::bodyLifetime() const
{
    return m_body ? std::optional(std::chrono::milliseconds(m_body->lifetimeMs)) : std::nullopt;
}

void ApiMemoryCache::clearSubscriptionBody() { m_body.reset(); }

void ApiMemoryCache::setSubscriptionSource(Ticket session, QByteArray source)
{
    if (admits(session, "subscription source"))
        m_source = SourceSlot{std::move(source), Clock::nowUs()};
}

std::optional<QByteArray> ApiMemoryCache::subscriptionSource()
{
    if (!m_source)
        return std::nullopt;
    if (olderThan(m_source->storedUs, kSourceLifetime.count())) {
        m_source.reset();
        return std::nullopt;
    }
    return m_source->source;
}

void ApiMemoryCache::clearSubscriptionSource() { m_source.reset(); }

// Account slots -----------------------------------------------------------------------------------------

void ApiMemoryCache::setUserMap(Ticket session, const Json& user)
{
    if (admits(session, "user map"))
        m_userMap = JsonSlot{user, Clock::nowUs()};
}

std::optional<Json> ApiMemoryCache::userMap() const
{
    // Handed out as a copy whatever its age, so a later wipe does not reach the caller's object.
    return m_userMap ? std::optional<Json>(m_userMap->value) : std::nullopt;
}

void ApiMemoryCache::dropUserMap()
{
    if (m_userMap)
        wipeJson(m_userMap->value);
    m_userMap.reset();
}

void ApiMemoryCache::clearUserMap() { dropUserMap(); }

// Takes no ticket, and clear leaves this slot alone, so the config outlasts a sign-out.
void ApiMemoryCache::setAirportConfig(const Json& config) { m_airportConfig = JsonSlot{config, Clock::nowUs()}; }

std::optional<Json> ApiMemoryCache::airportConfig() const
{
    return m_airportConfig ? std::optional<Json>(m_airportConfig->value) : std::nullopt;
}

bool ApiMemoryCache::isAirportConfigStale() const
{
    return !m_airportConfig || olderThan(m_airportConfig->storedUs, kAirportConfigLifetime.count());
}

void ApiMemoryCache::clearAirportConfig() { m_airportConfig.reset(); }

void ApiMemoryCache::storeSubscriptionInfo(std::any value)
{
    m_subscriptionInfo = AnySlot{std::move(value), Clock::nowUs(), kSubscriptionInfoLifetime.count()};
}

bool ApiMemoryCache::isSubscriptionInfoStale() const
{
    return !m_subscriptionInfo || olderThan(m_subscriptionInfo->storedUs, kSubscriptionInfoLifetime.count());
}

void ApiMemoryCache::dropSubscriptionInfo()
{
    if (m_subscriptionInfo)
        wipeAny(m_subscriptionInfo->value);
    m_subscriptionInfo.reset();
}

void ApiMemoryCache::clearSubscriptionInfo() { dropSubscriptionInfo(); }

void ApiMemoryCache::storeNotices(std::any notices)
{
    m_notices = AnySlot{std::move(notices), Clock::nowUs(), kNoticesLifetime.count()};
}

const std::any* ApiMemoryCache::freshNoticesAny() const
{
    // An outlived list is withheld but not reset, because notices() may still show it.
    if (!m_notices || olderThan(m_notices->storedUs, kNoticesLifetime.count()))
        return nullptr;
    return &m_notices->value;
}

void ApiMemoryCache::clearNotices() { m_notices.reset(); }

void ApiMemoryCache::cacheInviteInfo(Ticket session, const Json& invite)
{
    if (admits(session, "invite info"))
        m_invite = JsonSlot{invite, Clock::nowUs()};
}

std::optional<Json> ApiMemoryCache::inviteInfo() const
{
    return m_invite ? std::optional<Json>(m_invite->value) : std::nullopt;
}

bool ApiMemoryCache::isInviteInfoStale() const
{
    return !m_invite || olderThan(m_invite->storedUs, kInviteLifetime.count());
}

void ApiMemoryCache::dropInvite()
{
    if (m_invite)
        wipeJson(m_invite->value);
    m_invite.reset();
}

void ApiMemoryCache::clearInvite() { dropInvite(); }

void ApiMemoryCache::storeDeviceList(std::any devices, int maxDevices)
{
    m_devices = DeviceSlot{std::move(devices), maxDevices, Clock::nowUs()};
}

std::optional<int> ApiMemoryCache::maxDevices() const
{
    // The limit shares a slot with the list, so both appear and vanish together.
    return m_devices ? std::optional<int>(m_devices->maxDevices) : std::nullopt;
}

void ApiMemoryCache::clearDeviceList() { m_devices.reset(); }

void ApiMemoryCache::setCapabilities(Ticket session, const Json& capabilities)
{
    // Stored without a time, so capabilities do not age; they stay until replaced or cleared.
    if (admits(session, "capabilities"))
        m_capabilities = capabilities;
}

bool ApiMemoryCache::hasCapability(const QString& name) const
{
    if (!m_capabilities)
        return true;
    if (!m_capabilities->is_object())
        return false;
    auto it = m_capabilities->find(json::utf8(name));
    // Only a JSON true counts: a number 1 or the string "true" under the name answers false.
    return it != m_capabilities->end() && it->is_boolean() && it->get<bool>();
}

void ApiMemoryCache::clearCapabilities() { m_capabilities.reset(); }

// Sign-out and purge ------------------------------------------------------------------------------------

void ApiMemoryCache::clear()
{
    // Comes first so that tickets taken before the sign-out are already refused while the slots
    // are emptied.
    scope().end();
    dropUserMap();
    dropSubscriptionInfo();
    dropInvite();
    clearNotices();
    clearDeviceList();
    clearCapabilities();
    // The nodes, the body and its source (a URL carrying the account's token) belong to the account that
    // signed out; the next account must fetch its own.
    clearParsedNodes();
    clearSubscriptionBody();
    clearSubscriptionSource();
}

void ApiMemoryCache::purgeExpired()
{
    if (m_nodes && olderThan(m_nodes->storedUs, m_nodes->lifetimeMs))
        m_nodes.reset();
    if (m_body && olderThan(m_body->storedUs, m_body->lifetimeMs))
        m_body.reset();
    // The user map's five minutes are enforced only here, as userMap() checks no age. It goes
    // through its drop method so that it is wiped first.
    if (m_userMap && olderThan(m_userMap->storedUs, kUserMapLifetime.count()))
        dropUserMap();
    if (m_subscriptionInfo && olderThan(m_subscriptionInfo->storedUs, kSubscriptionInfoLifetime.count()))
        dropSubscriptionInfo();
    if (m_notices && olderThan(m_notices->storedUs, kNoticesLifetime.count()))
        m_notices.reset();
    if (m_invite && olderThan(m_invite->storedUs, kInviteLifetime.count()))
        dropInvite();
    if (m_devices && olderThan(m_devices->storedUs, kDeviceListLifetime.count()))
        m_devices.reset();
}
