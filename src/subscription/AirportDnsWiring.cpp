/*
 * Hands one service's DNS list to two readers: a lambda set on the resolver and a source object
 * published in AirportDnsSource's slot. Both hold the service through a QPointer and ask it on
 * each call, so nothing is cached here. The source object is owned by a function-local static, and
 * the slot only points at it.
 */
#include "subscription/AirportDnsWiring.h"

#include <memory>

#include <QPointer>

#include "backend/http/NameResolver.h"
#include "backend/provider/AirportService.h"
#include "subscription/AirportDnsSource.h"

namespace {

// The core configuration's view of the airport service.
class AirportServiceDnsSource : public AirportDnsSource {
public:
    explicit AirportServiceDnsSource(AirportService& airport) : m_airport(&airport) {}
    QStringList dnsList() const override { return m_airport ? m_airport->currentDnsList() : QStringList(); }

private:
    QPointer<AirportService> m_airport;
};

std::unique_ptr<AirportServiceDnsSource>& installedSource()
{
    static std::unique_ptr<AirportServiceDnsSource> source;
    return source;
}

}  // namespace

void AirportDnsWiring::install(AirportService& airport, NameResolver& resolver)
{
    QPointer<AirportService> watched(&airport);
    resolver.setServerSource([watched] { return watched ? watched->currentDnsList() : QStringList(); });
    auto source = std::make_unique<AirportServiceDnsSource>(airport);
    AirportDnsSource::setCurrent(source.get());
    installedSource() = std::move(source);  // the previous one goes only after the slot no longer names it
}

void AirportDnsWiring::install() { install(AirportService::instance(), NameResolver::instance()); }

void AirportDnsWiring::uninstall(NameResolver& resolver)
{
    resolver.setServerSource({});
    // The slot is cleared only when it still names the source owned here; one set by other code
    // stays.
    if (AirportDnsSource::current() == installedSource().get())
        AirportDnsSource::setCurrent(nullptr);
    installedSource().reset();
}
