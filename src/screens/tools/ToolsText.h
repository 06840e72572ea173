#pragma once

#include <QString>

// The page's built-in Chinese and English pairs: the Chinese text while the interface language is a
// Chinese one (Simplified or Traditional), the English text for every other language.
class ToolsText {
public:
    static bool isChineseLocale();
    static QString pick(const QString& chinese, const QString& english);
};
