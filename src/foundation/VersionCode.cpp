/*
 * Packs a version into one integer so that versions compare as numbers.
 */
#include "foundation/VersionCode.h"

#include <QRegularExpression>

namespace versioncode {

std::optional<int> parseVersionCode(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch match = pattern.match(version.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // A run of digits too long for 64 bits fails here instead of wrapping.
    bool okA = false, okB = false, okC = false;
    const qlonglong a = match.captured(1).toLongLong(&okA);
    const qlonglong b = match.captured(2).toLongLong(&okB);
    const qlonglong c = match.captured(3).toLongLong(&okC);
    // The bounds keep codes distinct: 0.100.0 would otherwise give 10000, the same as 1.0.0.
    if (!okA || !okB || !okC || a > 999 || b > 99 || c > 99)
        return std::nullopt;
    return int(a * 10000 + b * 100 + c);
}

int versionCodeOf(const QString& version) { return parseVersionCode(version).value_or(kDefault); }

}  // namespace versioncode
