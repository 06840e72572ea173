#include "shell/window/QmlNetworkGuard.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QTimer>

#include "foundation/AppPaths.h"
#include "foundation/Log.h"

namespace {

// A reply that has already failed: nothing was sent, nothing will arrive. Its signals come from the
// event loop, as a real failure's would, so the item that asked sees an ordinary load error.
class RefusedReply : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setError(ContentAccessDenied, QStringLiteral("The interface fetches nothing outside the application"));
        setFinished(true);
        QTimer::singleShot(0, this, [this] {
            emit errorOccurred(ContentAccessDenied);
            emit finished();
        });
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

class GuardedAccessManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data) override
    {
        if (QmlNetworkGuard::allows(request.url()))
            return QNetworkAccessManager::createRequest(operation, request, data);
        // Scheme and host only: the rest of an address a provider text names is nobody's business.
        const QUrl url = request.url();
        Log::info("QmlNetworkGuard", QStringLiteral("Refused a fetch of the interface: %1://%2")
                                         .arg(url.scheme(), url.host()));
        return new RefusedReply(operation, request, this);
    }
};

// The path as the file system resolves it: through links as far as it exists (a file not written yet
// takes its nearest existing folder's real place), cleaned of "." and "..", so neither a link nor a
// detour leads out of a folder.
QString resolved(const QString& path)
{
    QString existing = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    QString rest;
    while (true) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty())
            return rest.isEmpty() ? canonical : QDir::cleanPath(canonical + QLatin1Char('/') + rest);
        const int cut = existing.lastIndexOf(QLatin1Char('/'));
        if (cut <= 0)
            return QDir::cleanPath(path);
        const QString name = existing.mid(cut + 1);
        rest = rest.isEmpty() ? name : name + QLatin1Char('/') + rest;
        existing = existing.left(cut);
    }
}

bool inside(const QString& path, const QString& folder)
{
    if (folder.isEmpty())
        return false;
    const QString base = resolved(folder);
    const Qt::CaseSensitivity cs =
#ifdef Q_OS_WIN
        Qt::CaseInsensitive;
#else
        Qt::CaseSensitive;
#endif
    return path.startsWith(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'), cs);
}

}  // namespace

QNetworkAccessManager* QmlNetworkGuard::create(QObject* parent)
{
    auto* manager = new GuardedAccessManager(parent);
    // Not even a lookup for a proxy: nothing this manager sends leaves the machine.
    manager->setProxy(QNetworkProxy::NoProxy);
    return manager;
}

bool QmlNetworkGuard::allows(const QUrl& url, const QStringList& folders)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("qrc"))
        return true;
    if (scheme != QLatin1String("file") || !url.host().isEmpty())
        return false;
    const QString path = url.toLocalFile();
    if (path.isEmpty())
        return false;
    const QString target = resolved(path);
    for (const QString& folder : folders)
        if (inside(target, folder))
            return true;
    return false;
}

bool QmlNetworkGuard::allows(const QUrl& url)
{
    return allows(url, ownFolders());
}

QStringList QmlNetworkGuard::ownFolders()
{
    return {AppPaths::supportDir(), AppPaths::documentsDir(), AppPaths::appDataDir(), AppPaths::executableDir()};
}

void QmlNetworkGuard::install(QQmlEngine* engine)
{
    static QmlNetworkGuard guard;
    if (engine)
        engine->setNetworkAccessManagerFactory(&guard);
}
