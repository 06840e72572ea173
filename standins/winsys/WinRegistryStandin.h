#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// Stands in for the Windows registry tool where there is no Windows: owns the emulated registry file
// and answers `reg query/add/delete` on the current user's Internet Settings key in the tool's own
// output format (messages in English or Chinese), and the client's WinInet PowerShell scripts as done.
// Everything else it leaves alone.
class WinRegistryStandin {
public:
    struct Reply {
        int exitCode = 0;
        QByteArray standardOutput;
        QByteArray standardError;
    };

    static constexpr const char* kFileName = "winsys_registry.json";
    static constexpr const char* kInternetSettingsKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";

    // The language reg prints its messages in, as on a system set to that language. The default comes
    // from VABRIX_WINSYS_LANGUAGE ("zh" for Chinese), so a child process can be switched too.
    enum class Language { english, chinese };
    static Language language();
    static void setLanguage(std::optional<Language> language);  // nullopt: back to the environment's
    // The messages in the current language.
    static QByteArray notFoundText();
    static QByteArray successText();
    static QByteArray accessDeniedText();

    // The answer of a command this stand-in emulates, nullopt for any other command.
    static std::optional<Reply> answer(const QString& program, const QStringList& arguments);

    // The registry file: the override when set, else the support folder's winsys_registry.json.
    static QString filePath();
    static void setFilePath(const QString& path);  // empty restores the default

    // Direct access for tests and set-up: the Internet Settings values as {"name": {"type", "data"}}.
    static Json internetSettings();
    static void setInternetSettings(const Json& values);

private:
    static Reply query(const QStringList& arguments);
    static Reply list(const QString& key);
    static QByteArray invalidSyntax(const char* operation);
    static Reply add(const QStringList& arguments);
    static Reply remove(const QStringList& arguments);
    static Reply importEntries(const QStringList& arguments);
    static std::optional<QString> normalizedKey(const QString& key);
    static Json load();
    static bool save(const Json& registry);
};
