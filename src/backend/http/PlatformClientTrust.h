#pragma once

#include <QList>
#include <QObject>

class QEvent;
class QNetworkReply;
class QSslError;

// Gives every platform HTTP client of the main thread (each QNetworkAccessManager: the QML engine's, a
// service's own, one made by a library) the trust context's extra roots, as the client's own transport has
// them. The context names no root, so that the TLS library looks each chain's root up on demand; the extra
// roots therefore cannot be in it, and are checked after a handshake's chain check failed. Watching the
// application's events, it sees a manager take a reply and follows that manager's certificate errors from
// then on: a failed chain that the extra roots answer goes through, any other failure stays a failure.
// Managers of other threads are not seen (the application's event filters see the main thread only).
class PlatformClientTrust : public QObject {
    Q_OBJECT
public:
    // Watches from now on, for the life of the application object; a second call does nothing.
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
    void answer(QNetworkReply* reply, const QList<QSslError>& errors);
};
