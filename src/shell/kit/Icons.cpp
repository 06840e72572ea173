#include "shell/kit/Icons.h"

#include <QHash>
#include <QJSEngine>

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
        // Plans, checkout and orders.
        {"shopping_cart", 0xe8cc}, {"account_balance_wallet", 0xe850}, {"receipt_long", 0xef6e}, {"payment", 0xe8a1},
        {"chevron_right", 0xe5cc}, {"arrow_forward", 0xe5c8}, {"workspace_premium", 0xe7af}, {"data_usage", 0xe1af},
        {"schedule", 0xe8b5}, {"autorenew", 0xe863}, {"cancel", 0xe5c9}, {"task_alt", 0xe2e6},
        {"local_offer", 0xe54e}, {"help_outline", 0xe8fd}, {"event", 0xe878}, {"inventory_2", 0xe1a1},
        {"open_in_new", 0xe89e}, {"diamond", 0xead5}, {"bolt", 0xea0b},
    };
    return t;
}
}  // namespace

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
