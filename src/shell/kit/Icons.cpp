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
        {"campaign", 0xef49}, {"notifications_none", 0xe7f5}, {"schedule", 0xe8b5}, {"group", 0xe7ef}, {"payments", 0xef63},
        {"hourglass_empty", 0xe88b}, {"share", 0xe80d}, {"person_add", 0xe7fe}, {"redeem", 0xe8b1}, {"autorenew", 0xe863},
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
