#include "shell/l10n/LocaleTag.h"

#include <QHash>
#include <QStringList>

namespace {

// Deprecated language subtags of the IANA Language Subtag Registry and their preferred values.
const QHash<QString, QString>& deprecatedLanguages()
{
    static const QHash<QString, QString> map = {
        {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
        {"aam", "aas"}, {"adp", "dz"}, {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"},
        {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"},
        {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"},
        {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"},
        {"kgh", "kml"}, {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
        {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"},
        {"mst", "mry"}, {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"},
        {"nts", "pij"}, {"oun", "vaj"}, {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"},
        {"ppr", "lcq"}, {"pry", "prt"}, {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"},
        {"thc", "tpo"}, {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"},
        {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"},
        {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"},
        {"yuu", "yug"},
    };
    return map;
}

// Deprecated region subtags and their preferred values.
const QHash<QString, QString>& deprecatedRegions()
{
    static const QHash<QString, QString> map = {
        {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
    };
    return map;
}

bool isAlpha(const QString& s)
{
    for (QChar c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool isDigits(const QString& s)
{
    for (QChar c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

LocaleTag LocaleTag::parse(const QString& text)
{
    QString rest = text.trimmed();
    // POSIX forms carry an encoding ("en_US.UTF-8") or a modifier ("sr_RS@latin").
    for (QChar stop : {QChar('.'), QChar('@')}) {
        const qsizetype at = rest.indexOf(stop);
        if (at >= 0)
            rest.truncate(at);
    }
    // Either separator, "zh-Hant-TW" and "zh_Hant_TW" alike, split by hand: a regular expression would load the
    // expression library and compile a pattern at every start, for two characters.
    const QStringList parts = rest.replace(QLatin1Char('_'), QLatin1Char('-')).split(QLatin1Char('-'));
    LocaleTag tag;
    if (parts.isEmpty())
        return tag;
    tag.language = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& p = parts[i];
        if (tag.script.isEmpty() && tag.region.isEmpty() && p.size() == 4 && isAlpha(p)) {
            tag.script = p;
        } else if (tag.region.isEmpty() && ((p.size() == 2 && isAlpha(p)) || (p.size() == 3 && isDigits(p)))) {
            tag.region = p;
            break;
        } else {
            break;  // variants and extensions play no part in choosing a catalogue
        }
    }
    return tag;
}

LocaleTag LocaleTag::fromQLocale(const QLocale& locale)
{
    // The BCP 47 name leaves out a script or region that is the language's default ("zh_CN" is "zh",
    // "zh_TW" stays "zh-TW"), which is the form the catalogue choice expects.
    return parse(locale.bcp47Name());
}

LocaleTag LocaleTag::canonical() const
{
    LocaleTag tag = *this;
    tag.language = deprecatedLanguages().value(language, language);
    tag.region = deprecatedRegions().value(region, region);
    return tag;
}

QString LocaleTag::toString() const
{
    QString s = language;
    if (!script.isEmpty())
        s += '_' + script;
    if (!region.isEmpty())
        s += '_' + region;
    return s;
}
