/*
 * Reduces the "geo" part of a capabilities report to load flags, counts and missing categories,
 * then stores, logs and announces the result if it differs from the last one. The JSON helpers
 * read absent or mistyped fields as empty, false or zero, so a partial report shows up as an
 * issue, not as an error.
 */
#include "engine/GeoDiag.h"

#include "engine/RustCore.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

GeoDiag& GeoDiag::instance() { return ServiceSlot<GeoDiag>::get(); }

const QStringList& GeoDiag::requiredCategories()
{
    // Entries must be lower case, because evaluate() looks them up among lower-cased names.
    static const QStringList categories{"cn", "apple-cn", "google-cn", "tld-cn", "category-games@cn"};
    return categories;
}

namespace {

// The result refers either into parent or to the shared static empty object, so parent must
// outlive it.
const Json& objectOr(const Json& parent, const char* key)
{
    static const Json empty = Json::object();
    const auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? *it : empty;
}

bool isTrue(const Json& object, const char* key)
{
    const auto it = object.find(key);
    // Only a JSON boolean counts; the text "true" or the number 1 reads as false.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

int countOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    return int(RustCore::reportInteger(*it).value_or(0));
}

QString valueText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

}  // namespace

void GeoDiag::evaluate(const Json& capabilities)
{
    // A report without a "geo" object leaves the previous status in place and emits nothing.
    if (!capabilities.is_object())
        return;
    const auto geoIt = capabilities.find("geo");
    if (geoIt == capabilities.end() || !geoIt->is_object())
        return;
    const Json& ip = objectOr(*geoIt, "ip");
    const Json& site = objectOr(*geoIt, "site");

    GeoDiagStatus next;
    QSet<QString> available;
    // The status keeps the reported spelling while the lookup set is lower-cased, so "CN"
    // satisfies "cn".
    if (const auto list = site.find("available_categories"); list != site.end() && list->is_array()) {
        for (const Json& entry : *list) {
            const QString text = valueText(entry);
            next.availableCategories << text;
            available.insert(text.toLower());
        }
    }
    for (const QString& required : requiredCategories()) {
        if (!available.contains(required))
            next.missingCategories << required;
    }
    next.ipDbLoaded = isTrue(ip, "loaded");
    next.siteDbLoaded = isTrue(site, "loaded");
    next.countryCount = countOf(ip, "country_count");
    next.categoryCount = countOf(site, "category_count");

    // An unset m_status lets the first diagnosis through. The lists compare in order, so the same
    // categories in another order count as a change.
    if (m_status && *m_status == next)
        return;
    m_status = next;
    if (next.hasIssue()) {
        QStringList parts;
        if (!next.ipDbLoaded)
            parts << "rd.bin not loaded";
        if (!next.siteDbLoaded)
            parts << "rs.bin not loaded";
        if (!next.missingCategories.isEmpty())
            parts << "missing categories=" + next.missingCategories.join(",");
        Log::info("GeoDiag", QStringLiteral("ISSUE: %1 (rd_countries=%2, rs_categories=%3)")
                                 .arg(parts.join("; ")).arg(next.countryCount).arg(next.categoryCount));
    } else {
        Log::info("GeoDiag", QStringLiteral("ok: rd_countries=%1, rs_categories=%2").arg(next.countryCount).arg(next.categoryCount));
    }
    // Emitted after m_status is stored, so listeners calling status() read the new diagnosis.
    emit changed();
}
