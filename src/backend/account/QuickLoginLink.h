#pragma once

#include <optional>

#include <QString>
#include <QUrl>

#include "foundation/Enums.h"


// A parsed quick-login link; every text is present (empty where the kind has no such value).
struct QuickLoginLink {
    QuickLoginKind kind = QuickLoginKind::tokenLogin;
    QString airport;
    QString token;
    QString code;  // kept, never sent
    QString sid;
    QString name;
    QString platform;

    static constexpr const char* kScheme = "korvalenx";

    // The link's action: its host when not empty, else its path, without any "/", in lower case.
    static QString actionOf(const QUrl& url);
    // A "korvalenx" URI whose action is "login" or "confirm-desktop".
    static bool isQuickLoginLink(const std::optional<QUrl>& url);
    // The text as a URI, or none when it does not parse as one.
    static std::optional<QUrl> toUri(const QString& text);
    // Throws QuickLoginException "无效的链接" (no code) for every refusal.
    static QuickLoginLink parse(const QString& text);
};
