#pragma once

#include <optional>

#include <QLocale>
#include <QString>
#include <QStringList>

// The interface languages and how the settings' language code picks one.
namespace RootLocale {

// en, zh, zh_TW, ja, ko, ru, hi, es, pt, fr, de, ar, tr, vi, th, id, in this order.
const QStringList& supportedCodes();
// The locale of an exact, case-sensitive supported code ("zh_TW": Chinese, Taiwan); anything else, and no
// code, gives none (the system's locales decide).
std::optional<QLocale> resolveLocale(const std::optional<QString>& language);
// The code the interface uses: the setting's when supported, else the first supported language of the
// system's locales, else English.
QString effectiveCode(const std::optional<QString>& language, const QStringList& systemLanguages);
bool isRightToLeft(const QString& code);

}  // namespace RootLocale
