/*
 * Fills the profile page from the shell's figures, then cached replies, then the backend, and
 * reads and writes the connection settings. Outside data comes through the callbacks in
 * m_services. A load shows cached data at once, awaits its requests one after another, and applies
 * their answers together at the end if no newer load has started. A settings write awaits its
 * setter and then reads the settings again, so the fields hold what was read back and not what was
 * asked for. Code that resumes after an await must check that the controller still exists before
 * it touches a member.
 */
#include "screens/account/ProfileController.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <QDateTime>
#include <QLocale>

#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/account/MiddlewareErrorExplainer.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/RootShellNewState.h"

namespace {
// A double, so that dividing byte counts keeps the fraction: 1610612736 bytes become 1.5.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}  // namespace

ProfileController::ProfileController(QObject* parent) : ProfileController(AccountScreensServices::current(), parent) {}

ProfileController::ProfileController(AccountScreensServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    if (m_services.watchSettings)
        m_services.watchSettings(this, [this] { refreshSettings(); });
    // Gives the getters settings and ports before the first notification arrives.
    refreshSettings();
}

ProfileController::~ProfileController() = default;

void ProfileController::setShell(RootShellNewState* shell)
{
    if (m_shell == shell)
        return;
    // Without this the previous shell's account and connection would go on updating the page.
    // Disconnecting a handle that was never connected does nothing.
    QObject::disconnect(m_accountConnection);
    QObject::disconnect(m_connectionConnection);
    m_shell = shell;
    if (shell && shell->account()) {
        AccountDataController* account = shell->account();
        // The captured account pointer is used just below and on signals from that same object; Qt
        // drops the connection when either end is destroyed.
        const auto take = [this, account] {
            applyInputs(account->email(), account->planName(), account->balance(), account->expiryText());
        };
        // The signal announces later changes only, so the present figures are taken by hand.
        take();
        m_accountConnection = connect(account, &AccountDataController::changed, this, take);
    }
    if (shell && shell->connection())
        m_connectionConnection = connect(shell->connection(), &ConnectionMixin::changed, this,
                                         &ProfileController::refreshSettings);
    emit shellChanged();
    refreshSettings();
}

void ProfileController::applyInputs(const QString& email, const QString& planName, double balance,
                                    const QString& expiryText)
{
    bool any = false;
    // Email and balance are taken as a pair, and only while no email is held. Once set here, the
    // email also spares loadTask the user request.
    if (!m_email && !email.isEmpty()) {
        m_email = email;
        m_balance = balance;
        any = true;
    }
    // A name from the shell replaces one taken from the subscription; a repeat of the last one
    // does nothing.
    if (!planName.isEmpty() && planName != m_inputPlanName) {
        m_inputPlanName = planName;
        m_planName = planName;
        any = true;
    }
    // Once m_inputExpiry is set, applySubscription no longer touches the expiry, so the shell's
    // text outlasts later loads.
    if (!expiryText.isEmpty() && expiryText != m_inputExpiry) {
        m_inputExpiry = expiryText;
        m_expiryText = expiryText;
        any = true;
    }
    if (any)
        emit changed();
}

QString ProfileController::email() const
{
    // The placeholder is never stored: m_email stays unset, which is how loadTask knows that it
    // must fetch the user.
    return m_email ? *m_email : QStringLiteral("user@example.com");
}

QString ProfileController::balanceText() const
{
    return qtTrId("balance") + QStringLiteral(": ") + AppLocalizations::of().money(QString::number(m_balance, 'f', 2));
}

QString ProfileController::devicesText() const
{
    // The limit is left out when there is none; otherwise two devices online of ten read "2 / 10".
    if (m_devicesUnlimited)
        return qtTrId("onlineCount").arg(m_onlineDevices);
    return QStringLiteral("%1 / %2").arg(m_onlineDevices).arg(m_deviceLimit);
}

QString ProfileController::appVersionText() const
{
    const QString v = m_services.appVersion ? m_services.appVersion() : QString();
    return v.isEmpty() ? QStringLiteral("--") : QLatin1Char('v') + v;
}

QString ProfileController::coreVersionText() const
{
    const QString v = m_services.coreVersion ? m_services.coreVersion() : QString();
    return v.isEmpty() ? QStringLiteral("--") : v;
}

bool ProfileController::tunSupported() const { return m_services.tunSupported && m_services.tunSupported(); }
bool ProfileController::hardCutSupported() const { return m_services.hardCutSupported && m_services.hardCutSupported(); }

// While connected, the ports the core listens on; otherwise the ones the next connection will use.
QString ProfileController::socksPortText() const
{
    // The live pair holds the SOCKS port first and the HTTP port second.
    return QString::number(m_livePorts ? m_livePorts->first : m_settings.socksPort);
}

QString ProfileController::httpPortText() const
{
    return QString::number(m_livePorts ? m_livePorts->second : m_settings.httpPort);
}

// Only Windows asks for administrator rights before the tunnel starts; elsewhere the core's own tunnel
// (or the helper daemon) needs nothing more of the user, and the texts do not say otherwise.
QString ProfileController::tunSubtitle() const
{
#if defined(Q_OS_WIN)
    return qtTrId("tunSubtitleWindows");
#else
    return qtTrId("tunRouteSystemTraffic");
#endif
}

QString ProfileController::tunNote() const
{
#if defined(Q_OS_WIN)
    return qtTrId("tunNoteWindows");
#else
    return qtTrId("tunNoteCore");
#endif
}

QString ProfileController::hardCutTitle() const { return qtTrId("hardCutTitle"); }

QString ProfileController::hardCutSubtitle() const { return qtTrId("hardCutSubtitle"); }

QString ProfileController::formatTrafficGb(double gb)
{
    // The unit is chosen before rounding, so values just under a limit keep the smaller unit:
    // 1023.99 reads "1024.0 GB" and 0.9999 reads "1024 MB".
    if (gb >= 1024.0)
        return QString::number(gb / 1024.0, 'f', 1) + QStringLiteral(" TB");
    if (gb >= 1.0)
        return QString::number(gb, 'f', 1) + QStringLiteral(" GB");
    // Negative amounts are shown as "0 MB".
    return QString::number(std::max(0.0, gb) * 1024.0, 'f', 0) + QStringLiteral(" MB");
}

QString ProfileController::expiryDateText(qint64 expiredAt)
{
    // The day depends on the computer's time zone: 1700000000 is 2023-11-14 in UTC but 2023-11-15
    // at UTC+9.
    return QDateTime::fromMSecsSinceEpoch(expiredAt * 1000).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

bool ProfileController::isUnlimited(int maxDevices, std::optional<bool> flag)
{
    // The flag wins over the number: 5 with true is unlimited, 0 with false is not.
    if (flag)
        return *flag;
    return maxDevices >= 999 || maxDevices == 0;
}

void ProfileController::applySubscription(const SubscriptionInfo& info)
{
    m_totalGb = double(info.total) / kGiB;
    // Both directions count: 1 GiB up and 4 GiB down give 5, which is 50% of a 10 GiB total.
    m_usedGb = double(info.upload + info.download) / kGiB;
    const qint64 nowMs = m_services.now ? m_services.now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    m_subscriptionActive = AccountSubscription::activeAt(info.expiredAt, nowMs);
    // An instant below 1 means no expiry and also clears a date set by an earlier subscription.
    if (m_inputExpiry.isEmpty())
        m_expiryText = info.expiredAt < 1 ? std::nullopt : std::optional<QString>(expiryDateText(info.expiredAt));
    // Only fills a gap: a name from the shell or from an earlier reply stays. A blank name falls
    // back to the plan's number, so id 7 gives "7".
    if (!m_planName || m_planName->isEmpty()) {
        // Without a name or a plan there is no badge (rather than a made-up one).
        if (info.planName && !info.planName->trimmed().isEmpty())
            m_planName = info.planName;
        else if (info.planId > 0)
            m_planName = QString::number(info.planId);
    }
}

void ProfileController::applyDevices(const QList<DeviceEntry>& devices, int maxDevices, std::optional<bool> unlimited,
                                     bool withFlag)
{
    m_onlineDevices = int(std::count_if(devices.begin(), devices.end(), [](const DeviceEntry& d) { return d.isOnline; }));
    // A negative maximum means that no limit is known, and the earlier limit and flag are kept.
    // The cached pair carries no flag, so loadTask passes withFlag as false for it.
    if (maxDevices >= 0) {
        m_deviceLimit = maxDevices;
        if (withFlag)
            m_devicesUnlimited = isUnlimited(maxDevices, unlimited);
    }
}

void ProfileController::load() { startDetached(loadTask()); }

QCoro::Task<void> ProfileController::loadTask()
{
    // Makes each load that is still waiting an outdated one; they notice it when they compare
    // their number after resuming.
    const quint64 generation = ++m_loadGeneration;
    // The controller can be destroyed while a request is pending. This pointer lives in the
    // coroutine's frame, so it can still be tested then.
    QPointer<ProfileController> self(this);
    // Taken before any request: an account that signs out meanwhile has its cache cleared, and the answers
    // of its requests are not put back.
    const SessionScope::Ticket session = m_services.sessionTicket ? m_services.sessionTicket() : SessionScope::Ticket{};
    const std::optional<SubscriptionInfo> cached =
        m_services.cachedSubscription ? m_services.cachedSubscription() : std::nullopt;
    const bool cachedData = cached.has_value();
    // The loading state is for a page with nothing to show; with an email or a cached subscription
    // the refresh runs behind the visible data.
    m_loading = !(m_email || cachedData);
    m_errorText.reset();
    if (cachedData)
        applySubscription(*cached);
    if (m_services.cachedDevices)
        if (const auto devices = m_services.cachedDevices())
            applyDevices(devices->first, devices->second, std::nullopt, false);
    // Sent before the first await, so that the cached figures appear without waiting for the
    // backend.
    emit changed();

    std::exception_ptr failure;
    try {
        const bool stale = !cachedData || (m_services.subscriptionStale && m_services.subscriptionStale());
        const bool needUser = !m_email;
        // Starts as the cached copy, so a load that skips the request still applies a subscription
        // at the end and works out anew whether it is active.
        std::optional<SubscriptionInfo> subscription = cached;
        std::optional<UserInfo> user;
        if (stale) {
            SubscriptionInfo fresh = co_await m_services.fetchSubscription();
            subscription = fresh;
        }
        // Must come before the next use of m_services, which is a member of the controller.
        if (!self)
            co_return;
        if (needUser) {
            UserInfo fetched = co_await m_services.fetchUser();
            user = fetched;
        }
        if (!self)
            co_return;
        DeviceListResult devices = co_await m_services.loadDeviceList();
        // The test of self has to stand first, since m_loadGeneration is a member too. There is no
        // await after this point in the load, so the results below are applied in one go.
        if (!self || generation != m_loadGeneration)
            co_return;  // a newer load owns the page now
        // Only a fetched subscription is stored, not the cached one again. The ticket dates from
        // the start of the load.
        if (stale && subscription && m_services.storeSubscription)
            m_services.storeSubscription(session, *subscription);
        if (user) {
            m_email = user->email;
            // The reply counts in hundredths: 1250 becomes 12.5.
            m_balance = double(user->balance) / 100.0;
        }
        // An unsuccessful list is not an error of the load: the device figures stay as they were
        // and the rest is still applied.
        if (devices.success) {
            applyDevices(devices.devices, devices.maxDevices, devices.unlimited, true);
            if (m_services.storeDevices)
                m_services.storeDevices(session, devices.devices, devices.maxDevices);
        }
        if (subscription)
            applySubscription(*subscription);
    } catch (...) {
        // Kept for later, because members may be touched only after the check below. A request
        // that throws also skips the steps after it, so a subscription fetched just before is
        // neither stored nor shown.
        failure = std::current_exception();
    }
    if (!self || generation != m_loadGeneration)
        co_return;
    if (failure) {
        std::cout << "[ProfilePage] Load error: " << MiddlewareErrorExplainer::errorText(failure).toStdString()
                  << std::endl;
        // With cached data on the page the failure is only logged and the old figures stay.
        if (!cachedData)
            m_errorText = m_services.explainError ? m_services.explainError(failure) : qtTrId("unknownError");
    }
    m_loading = false;
    emit changed();
}

void ProfileController::refreshSettings()
{
    if (m_services.readSettings)
        m_settings = m_services.readSettings();
    // Without live ports the port texts fall back to the stored settings.
    m_livePorts = m_services.livePorts ? m_services.livePorts() : std::nullopt;
    emit changed();
}

void ProfileController::failWrite(std::exception_ptr error)
{
    // The control goes back to what is stored, and the user learns the change did not take.
    refreshSettings();
    // Set after refreshSettings, which has already sent its own signal; the emit at the end
    // announces this text.
    m_settingsError = qtTrId("settingsSaveFailed");
    Log::info("ProfilePage", "settings write failed: " + MiddlewareErrorExplainer::errorText(error));
    if (m_services.showError)
        m_services.showError(m_settingsError);
    emit changed();
}

// Every setting is shown as stored: the control moves once the save is on disk (a slow disk holds it, a
// failed save never moves it), as a restart would show it.
template <typename Setter>
QCoro::Task<void> ProfileController::write(Setter setter)
{
    // The setter is a by-value parameter, so it and its captures live in this coroutine's frame
    // until the save has finished.
    QPointer<ProfileController> self(this);
    std::exception_ptr error;
    try {
        co_await setter();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        failWrite(error);
    } else {
        // Cleared before the refresh, whose one signal then covers both the error and the
        // settings.
        m_settingsError.clear();
        refreshSettings();
    }
}

QCoro::Task<void> ProfileController::setTunModeTask(bool tun)
{
    const TunnelMode mode = tun ? TunnelMode::tun : TunnelMode::systemProxy;
    // Only switching on needs support; going back to the system proxy is let through everywhere.
    if (tun && !tunSupported())
        co_return;
    // Choosing the mode already held starts no write, and an earlier settings error stays.
    if (mode == m_settings.tunnelMode)
        co_return;
    auto setter = [this, mode] { return m_services.setTunnelMode(mode); };
    co_await write(setter);
}

QCoro::Task<void> ProfileController::setAllowIntranetDnsTask(bool value)
{
    auto setter = [this, value] { return m_services.setAllowIntranetDns(value); };
    co_await write(setter);
}

QCoro::Task<void> ProfileController::setHardCutoverTask(bool value)
{
    // Unlike the tunnel switch, this refuses both directions where the feature is not supported.
    if (!hardCutSupported())
        co_return;
    auto setter = [this, value] { return m_services.setHardCutoverOnSwitch(value); };
    co_await write(setter);
}

QCoro::Task<void> ProfileController::setLocalProxyEnabledTask(bool value)
{
    auto setter = [this, value] { return m_services.setLocalProxyEnabled(value); };
    co_await write(setter);
}

// These wrappers do not wait for the save; its outcome shows in the settings and in settingsError.
void ProfileController::setTunMode(bool tun) { startDetached(setTunModeTask(tun)); }
void ProfileController::setAllowIntranetDns(bool value) { startDetached(setAllowIntranetDnsTask(value)); }
void ProfileController::setHardCutover(bool value) { startDetached(setHardCutoverTask(value)); }
void ProfileController::setLocalProxyEnabled(bool value) { startDetached(setLocalProxyEnabledTask(value)); }
