/*
 * Loads the account's device list, derives the limit and online texts from it, and removes a
 * chosen device. The invokable methods start coroutines that run detached, so each one guards
 * against the controller being destroyed while it waits. loadTask is the single place that fills
 * the model, the limit and the error; removeTask ends by awaiting it, so the page shows what the
 * backend lists after a removal. One changed signal covers all the non-constant properties.
 */
#include "screens/account/DeviceManagementController.h"

#include <algorithm>

#include <QPointer>

#include "foundation/DetachedTask.h"
#include "screens/account/ProfileController.h"

DeviceManagementController::DeviceManagementController(QObject* parent)
    : DeviceManagementController(AccountScreensServices::current(), parent)
{
}

DeviceManagementController::DeviceManagementController(AccountScreensServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    if (m_services.watchSettings)
        m_services.watchSettings(this, [this] { emit changed(); });
}

QString DeviceManagementController::formatLastActive(qint64 lastActive, const QDateTime& now)
{
    // Missing or unreadable (the reader keeps 0): saying so beats a made-up date in 1970.
    if (lastActive <= 0)
        return qtTrId("lastActiveUnknown");
    const QDateTime then = QDateTime::fromSecsSinceEpoch(lastActive).toLocalTime();
    // Negative when the timestamp lies ahead of now, which the first test below also turns into
    // "now". Divisions round down: 7250 seconds give 7250 / 3600 = 2, so "2h", and exactly seven
    // days already shows the date.
    const qint64 elapsed = then.secsTo(now);
    if (elapsed < 60)
        return QStringLiteral("now");
    if (elapsed < 3600)
        return QString::number(elapsed / 60) + QLatin1Char('m');
    if (elapsed < 86400)
        return QString::number(elapsed / 3600) + QLatin1Char('h');
    if (elapsed < 7 * 86400)
        return QString::number(elapsed / 86400) + QLatin1Char('d');
    return QStringLiteral("%1/%2").arg(then.date().month()).arg(then.date().day());
}

int DeviceManagementController::onlineCount() const
{
    const auto& list = m_model.devices();
    return int(std::count_if(list.begin(), list.end(), [](const DeviceEntry& d) { return d.isOnline; }));
}

QString DeviceManagementController::limitText() const
{
    return m_unlimited ? qtTrId("unlimitedDevices") : qtTrId("maxDevicesAllowed").arg(m_maxDevices);
}

QString DeviceManagementController::countText() const
{
    return m_unlimited ? qtTrId("onlineCount").arg(onlineCount())
                       : QStringLiteral("%1 / %2").arg(onlineCount()).arg(m_maxDevices);
}

double DeviceManagementController::barFraction() const
{
    // The test for a positive limit prevents a division by zero; four devices online with a limit
    // of three give 1.33, cut to 1.0.
    return m_maxDevices > 0 ? qBound(0.0, double(onlineCount()) / m_maxDevices, 1.0) : 0.0;
}

void DeviceManagementController::load() { startDetached(loadTask()); }

QCoro::Task<void> DeviceManagementController::loadTask()
{
    QPointer<DeviceManagementController> self(this);
    // Numbers this load. If a second starts while the first waits, the counter goes from 1 to 2
    // and the first leaves without touching m_loading or the error, which now belong to the
    // second.
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_error.reset();
    emit changed();
    std::optional<DeviceListResult> result;
    std::exception_ptr failure;
    try {
        result = co_await m_services.loadDeviceList();
    } catch (...) {
        failure = std::current_exception();
    }
    // The pointer is tested first because reading m_generation already needs a living controller.
    if (!self || generation != m_generation)
        co_return;
    if (failure) {
        m_error = m_services.explainError ? m_services.explainError(failure) : qtTrId("networkErrorText");
    } else if (!result->success) {
        // Whatever words came with the failure are not the interface's: the page says it in its own.
        m_error = qtTrId("failedToGetDeviceList");
    } else {
        // A negative limit is replaced by 3 before isUnlimited sees it; zero passes through
        // unchanged.
        m_maxDevices = result->maxDevices < 0 ? 3 : result->maxDevices;
        m_unlimited = ProfileController::isUnlimited(m_maxDevices, result->unlimited);
        // Reached only on success, so a failed load keeps the earlier rows beside its error text.
        m_model.setDevices(result->devices, m_services.now ? m_services.now() : QDateTime::currentDateTime());
    }
    m_loading = false;
    emit changed();
}

void DeviceManagementController::remove(const QString& deviceId, const QString& deviceName)
{
    startDetached(removeTask(deviceId, deviceName));
}

// The strings are taken by value because the coroutine goes on after remove has returned, when
// references to its arguments could dangle.
QCoro::Task<void> DeviceManagementController::removeTask(QString deviceId, QString deviceName)
{
    // One removal at a time: a second request during the first ends silently.
    if (m_removing)
        co_return;
    for (const DeviceEntry& d : m_model.devices())
        if (d.deviceId == deviceId && d.isCurrent)
            co_return;  // this device is never removed from here
    QPointer<DeviceManagementController> self(this);
    // A reference to the live list, not a copy, so wasListed has to be worked out before the wait,
    // during which a load may replace the rows.
    const auto& before = m_model.devices();
    const bool wasListed = std::any_of(before.begin(), before.end(), [&](const DeviceEntry& d) { return d.deviceId == deviceId; });
    m_removing = true;
    emit changed();
    bool removed = false;
    std::exception_ptr failure;
    try {
        removed = co_await m_services.removeDevice(deviceId);
    } catch (...) {
        // Kept for later because C++ allows no co_await inside a catch handler, and the list must
        // be reread before the failure is judged.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_removing = false;
    emit changed();
    if (!failure && removed) {
        if (m_services.showSuccess)
            m_services.showSuccess(qtTrId("deviceRemoved").arg(deviceName));
        co_await loadTask();
        co_return;
    }
    // A failed removal may have been carried out all the same (its reply lost or cut): the list read back
    // says whether the device is still there, and the page shows that list.
    co_await loadTask();
    // The reload waited too, so the controller may have gone since the last check.
    if (!self)
        co_return;
    const auto& listed = m_model.devices();
    const bool stillListed = std::any_of(listed.begin(), listed.end(), [&](const DeviceEntry& d) { return d.deviceId == deviceId; });
    // The list could not be read back, so neither success nor failure can be claimed. Otherwise a
    // device that was listed before and is missing now counts as removed, even if the request
    // threw.
    if (m_error) {
        if (m_services.showError)
            m_services.showError(qtTrId("removeOutcomeUnknown"));
    } else if (wasListed && !stillListed) {
        if (m_services.showSuccess)
            m_services.showSuccess(qtTrId("deviceRemoved").arg(deviceName));
    } else if (failure) {
        const QString why = m_services.explainError ? m_services.explainError(failure) : qtTrId("unknownError");
        if (m_services.showError)
            m_services.showError(qtTrId("operationFailed").arg(why));
    } else if (m_services.showError) {
        m_services.showError(qtTrId("failedToRemoveDevice"));
    }
}
