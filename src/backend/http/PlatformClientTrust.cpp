#include "backend/http/PlatformClientTrust.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include "backend/http/SecureSocketContextProvider.h"

namespace {
QPointer<PlatformClientTrust>& current()
{
    static QPointer<PlatformClientTrust> watcher;
    return watcher;
}
}  // namespace

void PlatformClientTrust::install()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || current())
        return;
    auto* watcher = new PlatformClientTrust(app);
    app->installEventFilter(watcher);
    current() = watcher;
}

bool PlatformClientTrust::eventFilter(QObject* watched, QEvent* event)
{
    // A manager is told of each reply it makes (the reply is its child) before the request goes out, so
    // its first handshake is already followed. The reply itself is still being built here: only the
    // manager is touched.
    if (event->type() == QEvent::ChildAdded)
        if (auto* manager = qobject_cast<QNetworkAccessManager*>(watched))
            connect(manager, &QNetworkAccessManager::sslErrors, this, &PlatformClientTrust::answer, Qt::UniqueConnection);
    return false;
}

void PlatformClientTrust::answer(QNetworkReply* reply, const QList<QSslError>& errors)
{
    SecureSocketContextProvider::instance().answerReply(reply, errors);
}
