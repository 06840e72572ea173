#include "EngineTestSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "engine/NativeLibrary.h"

StandinAppFolder::StandinAppFolder(const QString& variantLibrary, const QString& relativeFolder)
{
    const QString folder = relativeFolder.isEmpty() ? m_dir.path() : m_dir.path() + "/" + relativeFolder;
    QDir().mkpath(folder);
    m_library = folder + "/ozmcore.dll";
    // ADD_FAILURE records the failure without returning; the ASSERT macros return from the
    // function, which a constructor does not allow.
    if (!QFile::copy(variantLibrary, m_library))
        ADD_FAILURE() << "cannot copy " << variantLibrary.toStdString();
}

LocalHttpServer::LocalHttpServer(QByteArray body) : m_body(std::move(body))
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        ADD_FAILURE() << "local HTTP server cannot listen";
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        // One newConnection signal can stand for several waiting sockets, so the queue is emptied
        // each time.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // A request head can arrive in pieces; nothing is sent until the blank line that
                // ends it is in the buffer.
                if (!buffer->contains("\r\n\r\n"))
                    return;
                buffer->clear();
                ++m_requests;
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                              + QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
                // disconnectFromHost closes only after the queued bytes are written, so the body
                // is not cut off.
                socket->disconnectFromHost();
            });
        }
    });
}

std::pair<quint16, quint16> twoFreeLoopbackPorts()
{
    const QList<quint16> ports = unpooledPorts(2);
    return {ports.value(0), ports.value(1)};
}

QByteArray fetchThrough(const QNetworkProxy& proxy, const QString& url)
{
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QNetworkRequest request{QUrl(url)};
    // Shorter than the 15 second wait below, so a stalled transfer ends with Qt's own error to
    // report.
    request.setTransferTimeout(10'000);
    QNetworkReply* reply = manager.get(request);
    waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(15));
    QByteArray body;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        body = reply->readAll();
    else
        ADD_FAILURE() << "fetch through proxy failed: " << reply->errorString().toStdString();
    reply->deleteLater();
    return body;
}

void setStandinFault(const QString& libraryPath, const char* name, const char* value)
{
    const NativeLibrary lib = NativeLibrary::open(libraryPath);
    using SetFault = void (*)(const char*, const char*);
    auto fn = lib.function<SetFault>("vabrix_standin_set_fault");
    // A failed ASSERT returns from this helper only; the calling test goes on without the fault.
    ASSERT_NE(fn, nullptr) << "stand-in lacks vabrix_standin_set_fault";
    fn(name, value);
}
