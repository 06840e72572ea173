#pragma once

#include <QQmlNetworkAccessManagerFactory>
#include <QStringList>
#include <QUrl>

class QQmlEngine;

// The interface's own network access: the QML engine may read the application's resources (qrc:) and
// files inside the client's own folders, nothing else. Every other URL an item names (an image, a
// style sheet, a request of a script) is answered at once with a refusal and never leaves the process:
// whatever the interface shows from the backend must come through the client's own transport.
// The managers it makes are used from the engine's loader threads; the decision reads no state of its own.
class QmlNetworkGuard : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager* create(QObject* parent) override;

    // Whether the engine may fetch the URL: qrc:, or a file: URL without a host whose path, once
    // cleaned (and resolved through links where it exists), lies inside one of the folders.
    static bool allows(const QUrl& url, const QStringList& folders);
    // The same, against the client's own folders (support, documents, application data, executable).
    static bool allows(const QUrl& url);
    static QStringList ownFolders();

    // Points the engine at the one guard of the process (the guard outlives every engine).
    static void install(QQmlEngine* engine);
};
