#pragma once

#include <qpa/qplatformsystemtrayicon.h>

// A notification area for a desktop that has none (the offscreen platform the interface tests run on): it
// says a tray is there and shows nothing, so close-to-tray and the tray's entries act as on a real
// desktop. Development builds only, chosen by VABRIX_STANDIN_TRAY; the automation socket clicks it.
class StandinTrayIcon : public QPlatformSystemTrayIcon {
public:
    void init() override {}
    void cleanup() override {}
    void updateIcon(const QIcon&) override {}
    void updateToolTip(const QString&) override {}
    void updateMenu(QPlatformMenu*) override {}
    QRect geometry() const override { return {}; }
    void showMessage(const QString&, const QString&, const QIcon&, MessageIcon, int) override {}
    bool isSystemTrayAvailable() const override { return true; }
    bool supportsMessages() const override { return false; }
};
