#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "foundation/Json.h"
#include "foundation/SessionScope.h"

// Backend replies and derived data kept in memory so pages can show something at once and services can
// skip requests while the data is young. Owns one slot per kind of data, each with the time it was
// stored; the parsed-nodes and subscription-body slots also carry a lifetime drawn when stored. A timer
// purges outlived slots every ten minutes; sign-out (clear) drops everything that belongs to the
// account. JSON objects and arrays are overwritten with nulls before they are dropped. Nothing reaches
// the disk.
//
// The node list, the subscription info, the notices and the device list are records of higher layers;
// their slots hold them type-erased and hand them back through typed accessors
// (cache.freshNodes<QList<ServerNode>>()). Asking with another type answers none.
//
// Every slot that belongs to the account is written with the session ticket its writer took when the work
// began (before the request, the worker's parse or the stored-file read); a write whose session has ended
// is dropped, so nothing of a signed-out account comes back.
class ApiMemoryCache {
public:
    using Ticket = SessionScope::Ticket;

    // Starts the purge timer; scope null = the process-wide session scope.
    explicit ApiMemoryCache(SessionScope* scope = nullptr);
    ~ApiMemoryCache();
    ApiMemoryCache(const ApiMemoryCache&) = delete;
    ApiMemoryCache& operator=(const ApiMemoryCache&) = delete;

    static ApiMemoryCache& instance();

    static constexpr std::chrono::milliseconds kPurgeInterval{600'000};
    static constexpr std::chrono::milliseconds kDefaultSubscriptionTtl{1'800'000};
    static constexpr std::chrono::milliseconds kSubscriptionTtlJitter{360'000};   // ± around the default
    static constexpr std::chrono::milliseconds kSourceLifetime{12LL * 3600 * 1000};
    static constexpr std::chrono::milliseconds kAirportConfigLifetime{12LL * 3600 * 1000};
    static constexpr std::chrono::milliseconds kUserMapLifetime{300'000};
    static constexpr std::chrono::milliseconds kSubscriptionInfoLifetime{300'000};
    static constexpr std::chrono::milliseconds kNoticesLifetime{3'600'000};
    static constexpr std::chrono::milliseconds kInviteLifetime{600'000};
    static constexpr std::chrono::milliseconds kDeviceListLifetime{120'000};

    // A fresh lifetime for a subscription slot: 24 to 36 minutes, uniformly.
    std::chrono::milliseconds subscriptionTtl();
    std::chrono::milliseconds purgeInterval() const;

    // Parsed nodes. `lifetime` replaces the drawn one (tests, and callers that know better).
    template <typename List>
    void setNodes(Ticket session, List nodes, std::optional<std::chrono::milliseconds> lifetime = std::nullopt)
    {
        if (admits(session, "nodes"))
            storeNodes(std::any(std::move(nodes)), lifetime);
    }
    // The list while within its lifetime; an outlived list is dropped.
    template <typename List>
    std::optional<List> freshNodes()
    {
        return cast<List>(freshNodesAny());
    }
    // The list whatever its age.
    template <typename List>
    std::optional<List> nodes() const
    {
        return cast<List>(m_nodes ? &m_nodes->value : nullptr);
    }
    bool isNodesStale() const;
    std::optional<std::chrono::milliseconds> nodesLifetime() const;
    void clearParsedNodes();

    // Subscription body (its UTF-8, as it came), keyed by the download's cache key. Taken and handed back shared,
    // never copied: it is megabytes.
    void setSubscriptionBody(Ticket session, QByteArray body, std::optional<QString> etag, std::optional<QString> key,
                             std::optional<std::chrono::milliseconds> lifetime = std::nullopt);
    std::optional<QByteArray> bodyForKey(const QString& key);
    std::optional<QString> etagForKey(const QString& key);
    void touchBody(const QString& key);
    std::optional<QByteArray> freshBody();
    std::optional<std::chrono::milliseconds> bodyLifetime() const;
    void clearSubscriptionBody();

    // Subscription source (a credential-bearing URL, or the subscription itself after its raw scheme), as UTF-8;
    // shared like the body.
    void setSubscriptionSource(Ticket session, QByteArray source);
    std::optional<QByteArray> subscriptionSource();
    void clearSubscriptionSource();

    void setUserMap(Ticket session, const Json& user);
    std::optional<Json> userMap() const;
    void clearUserMap();

    void setAirportConfig(const Json& config);
    std::optional<Json> airportConfig() const;
    bool isAirportConfigStale() const;
    void clearAirportConfig();

    // Subscription info: the value itself, typically the parsed record or the raw JSON reply. A
    // std::shared_ptr<Json> is shared with the caller, and wiping it empties the caller's object too.
    template <typename T>
    void setSubscriptionInfo(Ticket session, T value)
    {
        if (admits(session, "subscription info"))
            storeSubscriptionInfo(std::any(std::move(value)));
    }
    template <typename T>
    void setUserInfo(Ticket session, T value)
    {
        setSubscriptionInfo(session, std::move(value));
    }
    const std::any* subscriptionInfo() const { return m_subscriptionInfo ? &m_subscriptionInfo->value : nullptr; }
    template <typename T>
    const T* subscriptionInfoAs() const
    {
        return m_subscriptionInfo ? std::any_cast<T>(&m_subscriptionInfo->value) : nullptr;
    }
    bool isSubscriptionInfoStale() const;
    void clearSubscriptionInfo();

    template <typename List>
    void cacheNotices(Ticket session, List notices)
    {
        if (admits(session, "notices"))
            storeNotices(std::any(std::move(notices)));
    }
    // The list while at most an hour old (an older one stays until the purge).
    template <typename List>
    std::optional<List> freshNotices() const
    {
        return cast<List>(freshNoticesAny());
    }
    // The list whatever its age (the page shows a stale list at once while it asks again).
    template <typename List>
    std::optional<List> notices() const
    {
        return cast<List>(m_notices ? &m_notices->value : nullptr);
    }
    void clearNotices();

    void cacheInviteInfo(Ticket session, const Json& invite);
    std::optional<Json> inviteInfo() const;
    bool isInviteInfoStale() const;
    void clearInvite();

    template <typename List>
    void setDeviceList(Ticket session, List devices, int maxDevices)
    {
        if (admits(session, "device list"))
            storeDeviceList(std::any(std::move(devices)), maxDevices);
    }
    template <typename List>
    std::optional<List> deviceList() const
    {
        return cast<List>(m_devices ? &m_devices->value : nullptr);
    }
    std::optional<int> maxDevices() const;
    void clearDeviceList();

    void setCapabilities(Ticket session, const Json& capabilities);
    // True while no capability object is stored; otherwise the boolean under the name (missing = false).
    bool hasCapability(const QString& name) const;
    void clearCapabilities();

    // Sign-out: ends the session scope and drops everything that belongs to the account that signed out.
    void clear();
    // The ticket of the session now current: taken when per-account work begins, handed to the write.
    Ticket ticket() const { return scope().ticket(); }
    bool holds(Ticket session) const { return scope().holds(session); }
    // Raised by every end of the session (each clear() among them).
    quint64 generation() const { return scope().generation(); }
    // Drops every slot that has outlived its lifetime (the timer's work).
    void purgeExpired();

    // Overwrite every nested object and array with nulls, then empty the container.
    static void wipeMap(Json& object);
    static void wipeList(Json& array);

private:
    struct AnySlot {
        std::any value;
        qint64 storedUs = 0;
        qint64 lifetimeMs = 0;
    };
    struct JsonSlot {
        Json value;
        qint64 storedUs = 0;
    };
    struct BodySlot {
        QByteArray body;
        std::optional<QString> etag;
        std::optional<QString> key;
        qint64 storedUs = 0;
        qint64 lifetimeMs = 0;
    };
    // The subscription source: megabytes of mostly ASCII links, read back rarely (when the nodes expire).
    struct SourceSlot {
        QByteArray source;
        qint64 storedUs = 0;
    };
    struct DeviceSlot {
        std::any value;
        int maxDevices = 0;
        qint64 storedUs = 0;
    };

    template <typename T>
    static std::optional<T> cast(const std::any* value)
    {
        if (!value)
            return std::nullopt;
        if (const T* typed = std::any_cast<T>(value))
            return *typed;
        return std::nullopt;
    }

    static bool olderThan(qint64 storedUs, qint64 lifetimeMs);
    SessionScope& scope() const { return m_scope ? *m_scope : SessionScope::instance(); }
    // Whether a write of that session may land; a refused one is logged by slot name, never by content.
    bool admits(Ticket session, const char* slot) const;
    static void wipeAny(std::any& value);
    static void wipeJson(Json& value);
    qint64 lifetimeOrDrawn(std::optional<std::chrono::milliseconds> lifetime);

    void storeNodes(std::any nodes, std::optional<std::chrono::milliseconds> lifetime);
    const std::any* freshNodesAny();
    void storeSubscriptionInfo(std::any value);
    void storeNotices(std::any notices);
    const std::any* freshNoticesAny() const;
    void storeDeviceList(std::any devices, int maxDevices);
    void dropUserMap();
    void dropSubscriptionInfo();
    void dropInvite();

    std::optional<AnySlot> m_nodes;
    std::optional<BodySlot> m_body;
    std::optional<SourceSlot> m_source;
    std::optional<JsonSlot> m_userMap;
    std::optional<JsonSlot> m_airportConfig;
    std::optional<AnySlot> m_subscriptionInfo;
    SessionScope* m_scope = nullptr;
    std::optional<AnySlot> m_notices;
    std::optional<JsonSlot> m_invite;
    std::optional<DeviceSlot> m_devices;
    std::optional<Json> m_capabilities;

    std::mt19937_64 m_random;
    // Parented to the application when there is one, so it never outlives the event loop it runs on.
    QPointer<QTimer> m_purgeTimer;
};
