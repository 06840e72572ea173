/*
 * Runs the LAN sharing dialog: it reads the settings and credentials, finds the machine's address,
 * and builds the share URLs from them. openTask starts each showing by resetting the state, makes
 * the dialog ready once the credentials are settled, and then awaits the address detection.
 * toggleTask changes the switch only in memory, and applyTask hands it to the services. The
 * coroutines run detached and check after each wait that the controller still exists; the opening
 * and detection steps also compare m_opening, so that results for an earlier opening are dropped.
 */
#include "screens/account/LanSharingController.h"

#include <QPointer>
#include <QRegularExpression>

#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"

LanSharingController::LanSharingController(QObject* parent) : LanSharingController(AccountScreensServices::current(), parent) {}

LanSharingController::LanSharingController(AccountScreensServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

bool LanSharingController::isVirtualAdapter(const QString& name)
{
    // The two lookarounds require that no letter touches the word, while digits, dashes and spaces
    // may: "tun0" and "docker0" match, "tuned" does not. The pattern is static, so it is compiled
    // once.
    static const QRegularExpression pattern(
        QStringLiteral("(?<![a-z])(docker|veth|virtual|vnic|vmware|vbox|vmnet|vboxnet|virbr|wg|vethernet|hyper-v|wsl|"
                       "tailscale|tun|utun|tap|zerotier|bridge|awdl|llw)(?![a-z])"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name.toLower()).hasMatch();
}

std::optional<QString> LanSharingController::chooseLanIpv4(const QList<NetworkInterfaceEntry>& interfaces)
{
    QStringList physical;
    QStringList virtualOnes;
    for (const NetworkInterfaceEntry& i : interfaces) {
        const bool isVirtual = isVirtualAdapter(i.name);
        for (const QString& a : i.ipv4) {
            // Loopback, link-local, "0." and broadcast addresses are no use to another device on
            // the network. The rest keep their listed order within two groups, so an address of
            // "eth0" wins even when "docker0" was listed before it.
            if (a.startsWith(QLatin1String("127.")) || a.startsWith(QLatin1String("169.254."))
                || a.startsWith(QLatin1String("0.")) || a == QLatin1String("255.255.255.255") || a.isEmpty())
                continue;
            (isVirtual ? virtualOnes : physical) << a;
        }
    }
    if (!physical.isEmpty())
        return physical.first();
    if (!virtualOnes.isEmpty())
        return virtualOnes.first();
    return std::nullopt;
}

QString LanSharingController::maskFor(const QString& password)
{
    // An empty password still shows 8 bullets, one of 12 characters shows 12, and one of 40 shows
    // 26.
    return QString(qBound(kMinBullets, int(password.size()), kMaxBullets), QChar(0x2022));
}

QString LanSharingController::shareUrl(const QString& scheme, const QString& user, const QString& password,
                                       const QString& address, int port)
{
    return scheme + QStringLiteral("://") + user + QLatin1Char(':') + password + QLatin1Char('@') + address
        + QLatin1Char(':') + QString::number(port);
}

void LanSharingController::setShowPassword(bool value)
{
    if (m_showPassword == value)
        return;
    m_showPassword = value;
    emit changed();
}

QString LanSharingController::socksUrl() const
{
    return shareUrl(QStringLiteral("socks5"), m_user, shownPassword(), m_address.value_or(kAddressPlaceholder), m_socksPort);
}

QString LanSharingController::httpUrl() const
{
    return shareUrl(QStringLiteral("http"), m_user, shownPassword(), m_address.value_or(kAddressPlaceholder), m_httpPort);
}

QString LanSharingController::realSocksUrl() const
{
    return shareUrl(QStringLiteral("socks5"), m_user, m_password, m_address.value_or(kAddressPlaceholder), m_socksPort);
}

QString LanSharingController::realHttpUrl() const
{
    return shareUrl(QStringLiteral("http"), m_user, m_password, m_address.value_or(kAddressPlaceholder), m_httpPort);
}

void LanSharingController::takeCredentials(const LanProxyCredentials& c)
{
    // Only the user name has a fallback. The password stays empty if none came, because openTask
    // and toggleTask take an empty one as the sign that credentials must be created.
    m_user = c.user.isEmpty() ? QString::fromLatin1(LanProxyCreds::kUser) : c.user;
    m_password = c.pass;
}

void LanSharingController::report(std::exception_ptr error)
{
    if (m_services.showError)
        m_services.showError(m_services.explainError ? m_services.explainError(error) : qtTrId("unknownError"));
}

ConnectionSettingsSnapshot LanSharingController::settingsNow() const
{
    return m_services.readSettings ? m_services.readSettings() : ConnectionSettingsSnapshot();
}

void LanSharingController::open() { startDetached(openTask()); }

QCoro::Task<void> LanSharingController::openTask()
{
    QPointer<LanSharingController> self(this);
    // A later opening raises the counter, and this run then stops at its next comparison instead
    // of overwriting the newer state.
    const quint64 opening = ++m_opening;
    const ConnectionSettingsSnapshot s = settingsNow();
    m_enabled = s.lanProxyEnabled;
    m_socksPort = s.socksPort;
    m_httpPort = s.httpPort;
    // Every opening starts masked and without an address; clearing m_detectionStarted lets the
    // detection run again for this opening.
    m_showPassword = false;
    m_regenerating = false;
    m_detectionStarted = false;
    m_address.reset();
    m_ready = false;
    emit changed();
    std::optional<LanProxyCredentials> stored;
    try {
        stored = co_await m_services.readLanCredentials();
    } catch (...) {
        stored.reset();  // unreadable counts as none
    }
    if (!self || opening != m_opening)
        co_return;
    takeCredentials(stored.value_or(LanProxyCredentials()));
    // Credentials are created here only if sharing is already on; while it is off, that waits
    // until toggleTask switches it on.
    if (m_enabled && m_password.isEmpty()) {
        std::exception_ptr error;
        try {
            LanProxyCredentials created = co_await m_services.lanCredentials();
            if (self)
                takeCredentials(created);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        if (error)
            report(error);
    }
    // Set even if creating the credentials failed, which has been reported by then, and before the
    // detection, so a slow interface listing does not hold the dialog back.
    m_ready = true;
    emit changed();
    co_await detectAddressTask();
}

QCoro::Task<void> LanSharingController::detectAddressTask()
{
    // One detection for each opening; the flag is set before the wait, so a second call meanwhile
    // returns at once.
    if (m_detectionStarted || !m_services.listInterfaces)
        co_return;
    m_detectionStarted = true;
    QPointer<LanSharingController> self(this);
    const quint64 opening = m_opening;
    const std::optional<QString> found = co_await detectLanIpv4(m_services);
    // Finding nothing leaves m_address unset, and the URLs go on showing the placeholder.
    if (!self || opening != m_opening || !found)
        co_return;
    m_address = found;
    emit changed();
}

// Static and given its own copy of the services, so it does not depend on a controller staying
// alive while the listing runs.
QCoro::Task<std::optional<QString>> LanSharingController::detectLanIpv4(AccountScreensServices services)
{
    if (!services.listInterfaces)
        co_return std::nullopt;
    try {
        const QList<NetworkInterfaceEntry> list = co_await services.listInterfaces();
        co_return chooseLanIpv4(list);
    } catch (...) {
        // No address: the URLs keep the placeholder.
    }
    co_return std::nullopt;
}

void LanSharingController::toggle(bool value) { startDetached(toggleTask(value)); }

QCoro::Task<void> LanSharingController::toggleTask(bool value)
{
    // Switching off needs no credentials, and switching on with a password present has them
    // already, so both finish without waiting.
    if (!value || !m_password.isEmpty()) {
        m_enabled = value;
        emit changed();
        co_return;
    }
    QPointer<LanSharingController> self(this);
    std::exception_ptr error;
    try {
        LanProxyCredentials created = co_await m_services.lanCredentials();
        if (self) {
            takeCredentials(created);
            // Set only once the credentials exist, so sharing is never switched on here without
            // them. After a failure the switch keeps its old value, and the signal at the end
            // makes the page read it again.
            m_enabled = true;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error)
        report(error);
    emit changed();
}

void LanSharingController::regenerate() { startDetached(regenerateTask()); }

QCoro::Task<void> LanSharingController::regenerateTask()
{
    // A second request while one is running is ignored.
    if (m_regenerating)
        co_return;
    QPointer<LanSharingController> self(this);
    m_regenerating = true;
    emit changed();
    std::exception_ptr error;
    try {
        LanProxyCredentials fresh = co_await m_services.regenerateLanCredentials();
        // Only a successful call replaces the credentials; after an error the previous ones stay
        // in use.
        if (self)
            takeCredentials(fresh);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared after success and failure alike, since otherwise the check at the top would block
    // further attempts.
    m_regenerating = false;
    if (error)
        report(error);
    emit changed();
}

void LanSharingController::copy(const QString& what)
{
    QString text;
    if (what == QLatin1String("address"))
        text = address();
    else if (what == QLatin1String("user"))
        text = m_user;
    else if (what == QLatin1String("password"))
        text = m_password;
    else if (what == QLatin1String("socks"))
        text = realSocksUrl();
    else if (what == QLatin1String("http"))
        text = realHttpUrl();
    text = text.trimmed();
    // An unknown name, or an address not yet detected, leaves the text empty: nothing is copied
    // and no success is shown.
    if (text.isEmpty())
        return;
    if (m_services.copyToClipboard)
        m_services.copyToClipboard(text);
    if (m_services.showSuccess)
        m_services.showSuccess(qtTrId("copiedToClipboard"));
}

void LanSharingController::apply() { startDetached(applyTask()); }

QCoro::Task<void> LanSharingController::applyTask()
{
    QPointer<LanSharingController> self(this);
    std::exception_ptr error;
    try {
        // The switch is passed on as it stands when apply runs, whatever toggles came before.
        co_await m_services.setLanProxyEnabled(m_enabled);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        // The dialog stays open with the user's choice; the error says the change was not stored.
        if (m_services.showError)
            m_services.showError(qtTrId("settingsSaveFailed"));
        co_return;
    }
    if (m_services.showSuccess)
        m_services.showSuccess(qtTrId("changesTakeEffectNextConnect"));
    // Emitted only after the change was stored, since this signal closes the dialog.
    emit finished();
}
