/*
 * Chooses between paired texts by the locale name's "zh" prefix, asked anew on every call.
 */
#include "screens/tools/ToolsText.h"

#include "shell/l10n/AppLanguage.h"

bool ToolsText::isChineseLocale() { return AppLanguage::instance().localeName().toLower().startsWith("zh"); }

QString ToolsText::pick(const QString& chinese, const QString& english) { return isChineseLocale() ? chinese : english; }
