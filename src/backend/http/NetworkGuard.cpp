#include "backend/http/NetworkGuard.h"

#include <atomic>

#include <QHostAddress>
#include <QtGlobal>

#include "foundation/Log.h"

namespace {
// A harness that must keep every process it starts on this machine (the test runner) turns the guard on
// for all of them through the environment; the variable can only narrow what a program reaches. It is a
// test door, read by development builds only.
#ifdef VABRIX_DEVELOPMENT_BUILD
std::atomic<bool> g_loopbackOnly{qEnvironmentVariableIntValue("VABRIX_LOOPBACK_ONLY") == 1};
#else
std::atomic<bool> g_loopbackOnly{false};
#endif
}  // namespace

namespace NetworkGuard {

void setLoopbackOnly(bool on) { g_loopbackOnly = on; }
bool loopbackOnly() { return g_loopbackOnly; }

bool allowsAddress(const QString& address, const QString& what)
{
    if (!g_loopbackOnly)
        return true;
    QString literal = address.trimmed();
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    const QHostAddress parsed(literal);
    if (!parsed.isNull() && parsed.isLoopback())
        return true;
    Log::console("NetworkGuard", QStringLiteral("Refused %1 to %2: this program reaches loopback only").arg(what, address));
    return false;
}

bool allowsLookup(const QString& host)
{
    if (!g_loopbackOnly)
        return true;
    const QString name = host.trimmed().toLower();
    if (name == QLatin1String("localhost") || name == QLatin1String("localhost."))
        return true;
    Log::console("NetworkGuard", QStringLiteral("Refused the lookup of %1: this program reaches loopback only").arg(host));
    return false;
}

bool allowsHost(const QString& host, const QString& what)
{
    QString literal = host.trimmed();
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    return QHostAddress(literal).isNull() ? allowsLookup(host) : allowsAddress(host, what);
}

}  // namespace NetworkGuard
