#pragma once

#include <optional>

#include <QString>

// A version a.b.c as one ordered integer, a × 10000 + b × 100 + c (1.3.13 is 10313).
namespace versioncode {

inline constexpr int kDefault = 10313;

// None unless the trimmed text begins with three dot-separated runs of digits within 0..999, 0..99, 0..99;
// anything after the third run is ignored ("1.3.13+261", "1.3.13-beta").
std::optional<int> parseVersionCode(const QString& version);
// parseVersionCode, or the default when that gives none.
int versionCodeOf(const QString& version);

}  // namespace versioncode
