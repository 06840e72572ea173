#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

// Which of the five tabs or which side page the main window shows. A tab switch fades for a short
// moment; a second request during the fade is dropped. Choosing the current tab while a side page is
// open closes the side page. Leaving checkout other than by a tab switch asks for the account figures
// again, so a purchase shows at once.
class ShellNavigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int tabIndex READ tabIndex NOTIFY changed)
    Q_PROPERTY(bool transitioning READ isTabTransitioning NOTIFY changed)
    Q_PROPERTY(int subPage READ subPageValue NOTIFY changed)

public:
    enum class SubPage { none, deviceManagement, orderHistory, accountSettings, tools, checkout, planStore, connectionHistory };
    Q_ENUM(SubPage)
    static constexpr int kTabCount = 5;
    static constexpr std::chrono::milliseconds kSwitchFade{90};

    explicit ShellNavigation(QObject* parent = nullptr);

    // Breadcrumbs of category "navigation" (crash reports) and the reload after checkout.
    void setBreadcrumb(std::function<void(const QString&)> recorder) { m_breadcrumb = std::move(recorder); }
    void setAccountReload(std::function<void()> reload) { m_reloadAccount = std::move(reload); }

    // The shown tab: tabIndex when it is a tab, else Home.
    int tabIndex() const { return m_tabIndex < kTabCount ? m_tabIndex : 0; }
    bool isTabTransitioning() const { return m_fade.isActive(); }
    SubPage subPage() const { return m_subPage; }
    int subPageValue() const { return int(m_subPage); }

    Q_INVOKABLE void onTabChanged(int index);
    Q_INVOKABLE void openSubPage(int page);
    void openSubPage(SubPage page);
    Q_INVOKABLE void closeSidePage();

    static QString tabName(int index);
    // Connections listening to this object's changes (page lifecycle checks).
    int listenerCount() const { return receivers(SIGNAL(changed())); }

signals:
    void changed();

private:
    void finishSwitch();

    int m_tabIndex = 0;
    int m_pendingTab = 0;
    SubPage m_subPage = SubPage::none;
    QTimer m_fade;
    std::function<void(const QString&)> m_breadcrumb;
    std::function<void()> m_reloadAccount;
};
