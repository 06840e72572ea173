/*
 * Backs a two-field port dialog. The setters filter what is typed, and the error texts and the
 * save gate are worked out from the stored text on each read, so one changed signal refreshes them
 * together. Saving and resetting share one coroutine, which raises the busy flag before it waits
 * on the settings service and then either records an error text or reports success and finishes.
 */
#include "screens/account/ProxyPortsController.h"

#include <QPointer>

#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"

ProxyPortsController::ProxyPortsController(QObject* parent) : ProxyPortsController(AccountScreensServices::current(), parent) {}

ProxyPortsController::ProxyPortsController(AccountScreensServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

std::optional<int> ProxyPortsController::parsePort(const QString& text)
{
    bool ok = false;
    const QString t = text.trimmed();
    // The sign and range are settled by the bounds below: "1023" and "-1080" give none, "1024" and
    // "65535" pass.
    const int value = t.toInt(&ok, 10);
    if (!ok || t.isEmpty() || value < 1024 || value > 65535)
        return std::nullopt;
    return value;
}

QString ProxyPortsController::digitsOnly(const QString& text)
{
    QString out;
    // Compares with ASCII digits, so digits of other scripts are dropped; "10a80b123" becomes
    // "10801".
    for (const QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && out.size() < kMaxDigits)
            out += c;
    return out;
}

void ProxyPortsController::setSocksText(const QString& text)
{
    const QString t = digitsOnly(text);
    // Text that the filter altered is signalled even when the stored value stays: with "1080"
    // stored, typing "1080x" must make the field read "1080" back.
    if (t == m_socks && t == text)
        return;
    m_socks = t;
    emit changed();
}

void ProxyPortsController::setHttpText(const QString& text)
{
    const QString t = digitsOnly(text);
    if (t == m_http && t == text)
        return;
    m_http = t;
    emit changed();
}

// Compares numbers, not text, so "01080" and "1080" count as the same port.
bool ProxyPortsController::same() const
{
    const auto a = parsePort(m_socks);
    const auto b = parsePort(m_http);
    return a && b && *a == *b;
}

bool ProxyPortsController::canSave() const { return parsePort(m_socks) && parsePort(m_http) && !same() && !m_busy; }

QString ProxyPortsController::socksError() const
{
    if (!parsePort(m_socks) && !m_socks.isEmpty())
        return qtTrId("portOutOfRange");
    // The save error comes last, so a problem in the present text hides it until that text is put
    // right.
    if (same())
        return qtTrId("portsMustDiffer");
    return m_saveError.value_or(QString());
}

QString ProxyPortsController::httpError() const
{
    if (!parsePort(m_http) && !m_http.isEmpty())
        return qtTrId("portOutOfRange");
    if (same())
        return qtTrId("portsMustDiffer");
    return {};
}

void ProxyPortsController::open()
{
    const ConnectionSettingsSnapshot s = m_services.readSettings ? m_services.readSettings() : ConnectionSettingsSnapshot{};
    m_socks = QString::number(s.socksPort);
    m_http = QString::number(s.httpPort);
    m_saveError.reset();
    m_busy = false;
    emit changed();
}

QCoro::Task<void> ProxyPortsController::run(bool resetting)
{
    // The controller may be destroyed while the service works; after the wait, no member may be
    // touched before this pointer is checked.
    QPointer<ProxyPortsController> self(this);
    m_busy = true;
    emit changed();
    std::exception_ptr error;
    try {
        if (resetting) {
            co_await m_services.resetLocalProxyPorts();
        } else {
            // Dereferenced unchecked: saveTask() lets only text through that canSave() has parsed.
            const int socks = *parsePort(m_socks);
            const int http = *parsePort(m_http);
            co_await m_services.setLocalProxyPorts(socks, http);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    m_busy = false;
    if (error) {
        // The settings service refuses bad ports with its own text; a failed store is a failed save.
        QString text;
        try {
            std::rethrow_exception(error);
        } catch (const InvalidArgumentError& e) {
            text = e.message();
        } catch (...) {
            text = qtTrId("settingsSaveFailed");
        }
        m_saveError = text;
        emit changed();
        co_return;
    }
    m_saveError.reset();
    emit changed();
    if (m_services.showSuccess)
        m_services.showSuccess(qtTrId("changesTakeEffectNextConnect"));
    emit finished();
}

QCoro::Task<void> ProxyPortsController::saveTask()
{
    if (!canSave())
        co_return;
    co_await run(false);
}

QCoro::Task<void> ProxyPortsController::resetTask()
{
    // The fields need not be valid here, since a reset reads neither of them.
    if (m_busy)
        co_return;
    co_await run(true);
}

void ProxyPortsController::save() { startDetached(saveTask()); }
void ProxyPortsController::reset() { startDetached(resetTask()); }
