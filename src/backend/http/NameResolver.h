#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

struct DnsCacheEntry {
    QStringList addresses;  // never empty
    qint64 expiresAtMs = 0;
};

// Owns the client's host-name cache and its minimal DNS client: asks the provider's DNS servers over UDP one after
// the other, then the platform's lookup, IPv4 first. Never fails: a name it cannot resolve gives the empty list.
class NameResolver {
public:
    struct Options {
        quint16 serverPort = 53;
        int totalMs = 10'000;         // whole resolution of one host
        int serverWindowMs = 3'000;   // answer window of one DNS server
        int systemLookupMs = 5'000;
        int cacheLifetimeMs = 120'000;
    };
    using ServerSource = std::function<QStringList()>;

    NameResolver();
    explicit NameResolver(Options options);
    ~NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;
    static NameResolver& instance();

    // Where the DNS server list comes from (the applied airport configuration's "dns_list"); empty by default.
    void setServerSource(ServerSource source);
    QStringList dnsServers() const;

    QCoro::Task<QStringList> resolve(QString host);

    static bool isIpLiteral(const QString& host);
    // The A query for the host, or empty bytes for a name no DNS server could be asked about
    // (an empty label, a label over 63 bytes, a name over 255 bytes, a character outside ASCII).
    static QByteArray buildQuery(const QString& host, quint16 id);
    static QStringList parseAnswer(const QByteArray& reply);

    std::optional<QStringList> cacheGet(const QString& host);
    void cachePut(const QString& host, const QStringList& addresses);

    struct State;

private:
    std::shared_ptr<State> m_state;
};
