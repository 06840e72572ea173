/*
 * Turns each enumeration's own source text into its table of names, so that values and names can't
 * drift apart. VABRIX_ENUM declares the enum and, while compiling, splits the stringised value
 * list into an array ordered like the values. The function templates then use a value as an index
 * into that array, or search the array for a name. AuthMode replaces one step, valueName, and the
 * other two templates pick that up because they go through it.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <QString>

// The client's small closed value sets. Each enumeration offers its values, their names and the text
// form "<TypeName>.<value>" that logs, the debug log and crash reports show: enumText(TunnelMode::tun)
// is "TunnelMode.tun". valueName() gives the bare name, enumFromName() reads it back.

template <typename E>
struct EnumInfo;  // specialised below: typeName and the value names in declaration order

template <typename E>
QString valueName(E value)
{
    // The value is used as an index without a range check, so it must be one of the declared
    // enumerators, not an arbitrary number cast to the type.
    const std::string_view n = EnumInfo<E>::names[size_t(value)];
    return QString::fromLatin1(n.data(), qsizetype(n.size()));
}

template <typename E>
QString enumText(E value)
{
    const std::string_view t = EnumInfo<E>::typeName;
    return QString::fromLatin1(t.data(), qsizetype(t.size())) + '.' + valueName(value);
}

// Matches the bare name exactly, including case: "tun" gives TunnelMode::tun, while "Tun",
// "TunnelMode.tun" and an empty text give no value.
template <typename E>
std::optional<E> enumFromName(std::string_view name)
{
    const auto& names = EnumInfo<E>::names;
    // Compares against valueName() instead of the raw table entry, so a specialised spelling is
    // the one recognised. E(i) is right only because the values run from 0 without gaps.
    for (size_t i = 0; i < names.size(); ++i)
        if (valueName(E(i)) == QLatin1String(name.data(), qsizetype(name.size())))
            return E(i);
    return std::nullopt;
}

// The list must be plain enumerators without "= value": the text between commas becomes the name,
// and its position must equal the value. For "rule, global" one comma gives a count of 2; the
// first item ends at index 4, and " global" loses its leading space. The loop runs one step past
// the end so that the last item, which no comma follows, is stored too. The views point into a
// string literal, which lives as long as the program. A trailing comma would add an empty name.
#define VABRIX_ENUM(Type, TextName, ...)                                                    \
    enum class Type { __VA_ARGS__ };                                                        \
    template <>                                                                             \
    struct EnumInfo<Type> {                                                                 \
        static constexpr std::string_view typeName = TextName;                              \
        static constexpr auto names = [] {                                                  \
            constexpr std::string_view all = #__VA_ARGS__;                                  \
            constexpr size_t count = [] {                                                   \
                size_t n = 1;                                                               \
                for (char c : std::string_view(#__VA_ARGS__))                               \
                    n += c == ',';                                                          \
                return n;                                                                   \
            }();                                                                            \
            std::array<std::string_view, count> out{};                                      \
            size_t start = 0, index = 0;                                                    \
            for (size_t i = 0; i <= all.size(); ++i) {                                      \
                if (i == all.size() || all[i] == ',') {                                     \
                    std::string_view item = all.substr(start, i - start);                   \
                    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);     \
                    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);      \
                    out[index++] = item;                                                    \
                    start = i + 1;                                                          \
                }                                                                           \
            }                                                                               \
            return out;                                                                     \
        }();                                                                                \
    };

// The second argument is the type name shown in texts and may differ from the C++ name:
// ToastType::success reads "_Type.success". Renaming an enumerator also changes its text and what
// enumFromName() accepts.
VABRIX_ENUM(RouteMode, "RouteMode", rule, global)
VABRIX_ENUM(TunnelMode, "TunnelMode", systemProxy, tun)
VABRIX_ENUM(ShellStatus, "ShellStatus", disconnected, connecting, connected, disconnecting, error)
VABRIX_ENUM(AppThemeMode, "AppThemeMode", light, dark, system)
VABRIX_ENUM(BreadcrumbLevel, "BreadcrumbLevel", info, error)
VABRIX_ENUM(AirportConfigError, "AirportConfigError", fetchFailed, networkError)
VABRIX_ENUM(DeviceRegisterError, "DeviceRegisterError", limitExceeded, networkError)
VABRIX_ENUM(QuickLoginKind, "QuickLoginKind", tokenLogin, desktopConfirm)
VABRIX_ENUM(KeySource, "KeySource", local, remote, derived)
VABRIX_ENUM(EventLevel, "EventLevel", critical)
VABRIX_ENUM(DesktopQrLoginStatusKind, "DesktopQrLoginStatusKind", confirmed)
VABRIX_ENUM(AuthMode, "AuthMode", login, register_, reset)
VABRIX_ENUM(SubPage, "SubPage", none, tools, accountSettings, orderHistory, deviceManagement, planStore,
            connectionHistory, checkout)
VABRIX_ENUM(BlurIntensity, "BlurIntensity", subtle, light, standard, medium, strong)
VABRIX_ENUM(ToastType, "_Type", success, error, warning, info)
VABRIX_ENUM(SpeedTestMode, "_SpeedTestMode", quick, standard, accurate)
VABRIX_ENUM(BackoffKind, "_BackoffKind", none, transient, rateLimited)
VABRIX_ENUM(RichContentType, "RichContentType", plainText, markdown, html)
VABRIX_ENUM(ShellExecuteRunAsResult, "ShellExecuteRunAsResult", spawned, cancelled, failed)
VABRIX_ENUM(MacOSTunDaemonState, "MacOSTunDaemonState", unsupported)

// "register" is a C++ keyword; the value keeps its own name in every text form.
template <>
inline QString valueName<AuthMode>(AuthMode value)
{
    // The table holds "register_" as written in the list, so this one value is answered by hand
    // and the others still come from the table. Thus enumText() gives "AuthMode.register", and
    // enumFromName() accepts "register" but not "register_". The specialisation has to be declared
    // before anything uses valueName() with AuthMode, or the generic version would already be
    // instantiated.
    return value == AuthMode::register_ ? QStringLiteral("register")
                                        : QString::fromLatin1(EnumInfo<AuthMode>::names[size_t(value)].data(),
                                                              qsizetype(EnumInfo<AuthMode>::names[size_t(value)].size()));
}
