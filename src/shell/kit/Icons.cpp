#include "shell/kit/Icons.h"

#include <QFontDatabase>
#include <QHash>
#include <QJSEngine>
#include <QStandardPaths>

namespace {
const QHash<QString, char32_t>& table()
{
    static const QHash<QString, char32_t> t{
        {"arrow_back", 0xe5c4}, {"refresh", 0xe5d5}, {"email", 0xe0be}, {"lock", 0xe897},
        {"visibility", 0xe8f4}, {"visibility_off", 0xe8f5}, {"qr_code", 0xef6b}, {"qr_code_2", 0xe00a},
        {"check_circle", 0xe86c}, {"error", 0xe000}, {"warning", 0xe002}, {"info", 0xe88e},
        {"content_copy", 0xe14d}, {"card_giftcard", 0xe8f6}, {"verified_user", 0xe8e8}, {"security", 0xe32a},
        {"close", 0xe5cd}, {"remove", 0xe15b}, {"crop_square", 0xe3c6}, {"logout", 0xe9ba},
        {"person", 0xe7fd}, {"help", 0xe887}, {"language", 0xe894}, {"dark_mode", 0xe51c},
        {"light_mode", 0xe518}, {"shield", 0xe9e0}, {"pin", 0xf045}, {"mark_email_read", 0xf18c}, {"check", 0xe5ca},
        {"home", 0xe88a}, {"card_membership", 0xe8f7}, {"group_add", 0xe7f0}, {"campaign", 0xef49},
        {"system_update", 0xe62a}, {"download", 0xf090}, {"open_in_new", 0xe89e},
        {"admin_panel_settings", 0xef3d}, {"new_releases", 0xe031},
        // Home tab and connection history.
        {"power_settings_new", 0xe8ac}, {"history", 0xe889}, {"search", 0xe8b6}, {"bolt", 0xea0b}, {"speed", 0xe9e4}, {"star", 0xe838}, {"star_border", 0xe83a}, {"chevron_right", 0xe5cc}, {"chevron_left", 0xe5cb}, {"arrow_upward", 0xe5d8}, {"arrow_downward", 0xe5db}, {"delete", 0xe872}, {"public", 0xe80b}, {"alt_route", 0xf184}, {"cloud_off", 0xe2c1}, {"data_usage", 0xe1af}, {"schedule", 0xe8b5}, {"expand_less", 0xe5ce},
        // Account and settings screens.
        {"devices", 0xe1b1}, {"receipt_long", 0xef6e}, {"settings", 0xe8b8},
        {"build", 0xe869}, {"description", 0xe873},
        {"privacy_tip", 0xf0dc}, {"memory", 0xe322}, {"wallet", 0xe850},
        {"cloud", 0xe2bd}, {"event", 0xe878}, {"support_agent", 0xf0e2},
        {"vpn_lock", 0xe62f}, {"dns", 0xe875}, {"swap_horiz", 0xe8d4}, {"lan", 0xeb2f}, {"router", 0xe328},
        {"computer", 0xe30a}, {"laptop_mac", 0xe320}, {"phone_android", 0xe324}, {"phone_iphone", 0xe325},
        {"desktop_windows", 0xe30c}, {"notifications", 0xe7f4}, {"palette", 0xe40a},
        {"brightness_auto", 0xe1ab}, {"link", 0xe157}, {"lightbulb", 0xe0f0}, {"autorenew", 0xe863},
        {"key", 0xe73c}, {"workspace_premium", 0xe7af}, {"circle", 0xef4a},
        {"handyman", 0xf10b}, {"network_check", 0xe640}, {"wifi", 0xe63e},
        {"cleaning_services", 0xf0ff}, {"network_ping", 0xebca}, {"cable", 0xefe6}, {"bug_report", 0xe868},
        {"article", 0xef42},
        // Plans, checkout and orders.
        {"shopping_cart", 0xe8cc}, {"account_balance_wallet", 0xe850}, {"payment", 0xe8a1},
        {"arrow_forward", 0xe5c8},
        {"cancel", 0xe5c9}, {"task_alt", 0xe2e6},
        {"local_offer", 0xe54e}, {"help_outline", 0xe8fd}, {"inventory_2", 0xe1a1},
        {"diamond", 0xead5},
        {"notifications_none", 0xe7f5}, {"group", 0xe7ef}, {"payments", 0xef63},
        {"hourglass_empty", 0xe88b}, {"share", 0xe80d}, {"person_add", 0xe7fe}, {"redeem", 0xe8b1},
    };
    return t;
}

}  // namespace

// The icon font package installs the same font as TrueType, WOFF and WOFF2, and the font database keeps
// the last file it meets of a family, the WOFF2, which has to be decompressed before its first glyph. Named
// as an application font once the system's fonts are in (listing the families fills it), the TrueType file
// comes last and is the one that is opened. Naming a font empties the font caches, and a window that has
// laid out its texts lays them all out again at its next frame: a host names it before its first text.
void Icons::preferTrueTypeFont()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const QString file = QStandardPaths::locate(
        QStandardPaths::GenericDataLocation,
        QStringLiteral("fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"));
    if (!file.isEmpty() && QFontDatabase::families().contains(QStringLiteral("Material Icons")))
        QFontDatabase::addApplicationFont(file);
}

Icons::Icons(QObject* parent) : QObject(parent) { preferTrueTypeFont(); }

Icons* Icons::create(QQmlEngine*, QJSEngine*)
{
    static Icons* icons = new Icons();
    QJSEngine::setObjectOwnership(icons, QJSEngine::CppOwnership);
    return icons;
}

QString Icons::glyph(const QString& name)
{
    const char32_t cp = table().value(name, 0xe887);
    return QString::fromUcs4(&cp, 1);
}

bool Icons::has(const QString& name) { return table().contains(name); }
