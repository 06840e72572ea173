#pragma once

#include <functional>

#include <QString>
#include <QUrl>

// The shell's openers of outside links. Only web links ever reach the system opener: help, terms and
// privacy pages must be https to a public host; download links may also be http. Anything else (file:,
// custom handlers, local addresses) is refused and logged. There is deliberately no fallback through a
// command interpreter, whose quoting cannot be made safe for every URL.
class ExternalLinks {
public:
    // The platform's opener; the default is SystemUrlOpener::open.
    using Opener = std::function<bool(const QUrl&)>;

    explicit ExternalLinks(Opener opener = {});

    // True when the host is a loopback, private, link-local or unspecified address, or localhost.
    static bool isLocalHost(const QString& host);
    static bool isAllowedExternalUrl(const QString& url);
    static bool isAllowedDownloadUrl(const QString& url);

    // The provider's pages: true when the platform opened it.
    bool openExternalUrl(const QString& url) const;
    // The update dialog's download links.
    bool openDownloadUrl(const QString& url) const;

private:
    bool open(const QString& url, bool allowHttp) const;
    Opener m_opener;
};
