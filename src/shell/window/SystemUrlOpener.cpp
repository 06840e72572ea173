#include "shell/window/SystemUrlOpener.h"

#include <QDesktopServices>
#include <QFile>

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
