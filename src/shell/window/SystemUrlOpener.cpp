/*
 * Hands a URL to the desktop, either through Qt's opener or by starting the platform's own handler
 * as a detached process. In a development build both routes first look for a recording file and,
 * if one is named, append the URL there and stop. The result tells whether the hand-over worked,
 * not whether a page was shown.
 */
#include "shell/window/SystemUrlOpener.h"

#include <QDesktopServices>
#include <QFile>
#include <QProcess>

#include "foundation/Log.h"

namespace {

#ifdef VABRIX_DEVELOPMENT_BUILD
// The recording file named by the environment, or empty when URLs go to the platform.
QString recordingFile() { return qEnvironmentVariable("VABRIX_OPENED_URLS_FILE"); }

bool record(const QString& path, const QUrl& url)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        Log::console("SystemUrlOpener", QStringLiteral("Cannot append to the opened-URL record: ") + file.errorString());
        return false;
    }
    const QByteArray line = url.toEncoded() + '\n';
    // The write goes through a buffer, so a full disk may only show at the flush; both must
    // succeed for the URL to count as recorded.
    return file.write(line) == line.size() && file.flush();
}
#endif

}  // namespace

bool SystemUrlOpener::open(const QUrl& url)
{
#ifdef VABRIX_DEVELOPMENT_BUILD
    if (const QString path = recordingFile(); !path.isEmpty())
        return record(path, url);
#endif
    return QDesktopServices::openUrl(url);
}

SystemUrlOpener::Os SystemUrlOpener::currentOs()
{
#if defined(Q_OS_WIN)
    return Os::Windows;
#elif defined(Q_OS_MACOS)
    return Os::MacOs;
#else
    return Os::Linux;
#endif
}

SystemUrlOpener::HandlerCommand SystemUrlOpener::handlerCommand(const QUrl& url, Os os)
{
    // The encoded form holds no raw spaces or line breaks: a space in a path travels as %20.
    const QString text = QString::fromUtf8(url.toEncoded());
    switch (os) {
    case Os::Windows:
        return {QStringLiteral("rundll32.exe"), {QStringLiteral("url.dll,FileProtocolHandler"), text}};
    case Os::MacOs:
        return {QStringLiteral("/usr/bin/open"), {text}};
    case Os::Linux:
        break;
    }
    return {QStringLiteral("xdg-open"), {text}};
}

bool SystemUrlOpener::startHandler(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Checked before the recording branch, so a refused scheme such as ftp is not recorded either.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
#ifdef VABRIX_DEVELOPMENT_BUILD
    if (const QString path = recordingFile(); !path.isEmpty())
        return record(path, url);
#endif
    const HandlerCommand command = handlerCommand(url);
    return QProcess::startDetached(command.program, command.arguments);
}
