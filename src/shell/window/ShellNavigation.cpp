/*
 * Moves the window between tabs and side pages. A tab change takes two steps: onTabChanged()
 * stores the request and starts the fade timer, and finishSwitch() makes it the shown tab when the
 * timer runs out, while side pages open and close at once.
 */
#include "shell/window/ShellNavigation.h"

#include "foundation/Clock.h"

ShellNavigation::ShellNavigation(QObject* parent) : QObject(parent)
{
    m_fade.setSingleShot(true);
    QObject::connect(&m_fade, &QTimer::timeout, this, &ShellNavigation::finishSwitch);
}

QString ShellNavigation::tabName(int index)
{
    static const char* const names[kTabCount] = {"Home", "Subscription", "Invite", "Announcements", "Profile"};
    if (index >= 0 && index < kTabCount)
        return QLatin1String(names[index]);
    // A number outside the table still gets a name, so 7 is recorded as "Tab7".
    return QStringLiteral("Tab") + QString::number(index);
}

void ShellNavigation::onTabChanged(int index)
{
    if ((index == m_tabIndex && m_subPage == SubPage::none) || m_fade.isActive())
        return;
    if (m_breadcrumb)
        m_breadcrumb(tabName(index));
    m_pendingTab = index;
    m_fade.start(Timing::scaled(kSwitchFade));
    emit changed();
}

void ShellNavigation::finishSwitch()
{
    // The single-shot timer is already inactive here, so this changed() also reports the end of
    // the transition.
    m_tabIndex = m_pendingTab;
    m_subPage = SubPage::none;
    emit changed();
}

void ShellNavigation::openSubPage(int page)
{
    if (page < int(SubPage::none) || page > int(SubPage::connectionHistory))
        return;
    openSubPage(SubPage(page));
}

void ShellNavigation::openSubPage(SubPage page)
{
    // Indexed by SubPage, so the order must match the enum; none and checkout are empty and leave
    // no breadcrumb.
    static const char* const names[] = {"", "DeviceManagement", "OrderHistory", "Settings", "Tools",
                                        "",  "PlanStore",        "ConnectionHistory"};
    const char* name = names[int(page)];
    if (m_breadcrumb && *name)
        m_breadcrumb(QLatin1String(name));
    m_subPage = page;
    emit changed();
}

void ShellNavigation::closeSidePage()
{
    const SubPage closed = m_subPage;
    m_subPage = SubPage::none;
    emit changed();
    if (closed == SubPage::checkout && m_reloadAccount)
        m_reloadAccount();
}
