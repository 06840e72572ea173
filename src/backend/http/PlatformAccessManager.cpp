/*
 * Completes requests on their way out: createRequest hands Qt the copy that outgoing has filled
 * in. One process-wide atomic flag switches this on for all managers at once, and while it is off
 * the copy goes out unchanged.
 */
#include "backend/http/PlatformAccessManager.h"

#include <atomic>

#include <QNetworkReply>
#include <QNetworkRequest>

#include "backend/http/RhttpClient.h"
#include "foundation/Clock.h"

namespace {
std::atomic<bool> g_installed{false};
}  // namespace

PlatformAccessManager::PlatformAccessManager(QObject* parent) : QNetworkAccessManager(parent) {}

void PlatformAccessManager::setOverridesInstalled(bool installed) { g_installed = installed; }

bool PlatformAccessManager::overridesInstalled() { return g_installed; }

QNetworkRequest PlatformAccessManager::outgoing(const QNetworkRequest& request) const
{
    QNetworkRequest out(request);
    if (!g_installed)
        return out;
    if (!out.hasRawHeader("User-Agent") && !out.header(QNetworkRequest::UserAgentHeader).isValid())
        out.setHeader(QNetworkRequest::UserAgentHeader, RhttpClient::userAgent());
    // Zero means that no time-out was set; a value on either the request or the manager keeps the
    // default out.
    if (out.transferTimeout() == 0 && transferTimeout() == 0)
        out.setTransferTimeout(int(Timing::scaled(kIdleTimeout).count()));
    return out;
}

QNetworkReply* PlatformAccessManager::createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data)
{
    return QNetworkAccessManager::createRequest(operation, outgoing(request), data);
}
