/*
 * Implements loopback peers that let HTTP and DNS clients be tested without a network. TestTls
 * builds a certificate authority once with the openssl tool, and later certificates are signed
 * with the key file it left in its directory. TestHttpServer wraps each accepted socket in a
 * TestPeer, collects bytes until a request is whole, records it and calls the handler, which can
 * answer through the peer. TestDnsServer passes each datagram to its handler and sends back what
 * that returns; answer() builds such replies out of the query.
 */
#include "HttpTestPeers.h"

#include <stdexcept>

#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSslSocket>
#include <QtNetwork/private/qsslsocket_p.h>

int ServedRequest::count(const QString& name) const
{
    int n = 0;
    for (const auto& h : headers)
        n += h.first.compare(name, Qt::CaseInsensitive) == 0;
    return n;
}

QString ServedRequest::header(const QString& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

namespace {

void openssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("openssl", args);
    if (!p.waitForFinished(60'000) || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + args.join(' ').toStdString() + "\n" + p.readAllStandardError().toStdString());
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

QSslCertificate makeCa(const QString& dir, const QString& name)
{
    // -nodes leaves the key unencrypted, so signing needs no passphrase. The key file has to stay
    // in the directory, because the signing commands below refer to it by name.
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out",
                  name + ".crt", "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
    return QSslCertificate(readAll(dir + "/" + name + ".crt"), QSsl::Pem);
}

}  // namespace

const TestTls& TestTls::shared()
{
    // Built once, on the first call; if a step throws, the static stays uninitialised and the next
    // call tries again.
    static TestTls tls = [] {
        TestTls t;
        // Static as well, so the directory outlives this lambda and its files are still there when
        // issue() signs later.
        static QTemporaryDir dir;
        const QString d = dir.path();
        t.dir = d;
        t.ca = makeCa(d, "VabrixTestCA");
        t.otherCa = makeCa(d, "UntrustedCA");
        QFile ext(d + "/server.ext");
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        ext.close();
        openssl(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                    "-subj", "/CN=localhost"});
        openssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "VabrixTestCA.crt", "-CAkey", "VabrixTestCA.key", "-CAcreateserial", "-out",
                    "server.crt", "-days", "2", "-extfile", "server.ext"});
        t.serverCert = QSslCertificate(readAll(d + "/server.crt"), QSsl::Pem);
        t.serverKey = QSslKey(readAll(d + "/server.key"), QSsl::Ec, QSsl::Pem);
        if (t.ca.isNull() || t.serverCert.isNull() || t.serverKey.isNull())
            throw std::runtime_error("test certificates did not load");
        return t;
    }();
    return tls;
}

// The files are named after `name` in the shared directory, so issuing twice under one name
// overwrites the files an earlier identity's paths lead to.
TestIdentity TestTls::issue(const QString& name, const QString& subject, const QString& extensions, const QStringList& keyArgs,
                            const QString& digest)
{
    const QString d = shared().dir;
    QFile ext(d + "/" + name + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the extension file");
    ext.write(extensions.toUtf8());
    ext.close();
    openssl(d, QStringList{"req", "-newkey"} + keyArgs + QStringList{"-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject});
    openssl(d, {"x509", "-req", "-in", name + ".csr", "-CA", "VabrixTestCA.crt", "-CAkey", "VabrixTestCA.key", "-CAcreateserial",
                "-out", name + ".crt", "-days", "2", "-" + digest, "-extfile", name + ".ext"});
    TestIdentity id;
    id.certPath = d + "/" + name + ".crt";
    id.keyPath = d + "/" + name + ".key";
    id.cert = QSslCertificate(readAll(id.certPath), QSsl::Pem);
    const bool rsa = !keyArgs.isEmpty() && keyArgs.first().startsWith("rsa");
    id.key = QSslKey(readAll(id.keyPath), rsa ? QSsl::Rsa : QSsl::Ec, QSsl::Pem);
    if (id.cert.isNull() || id.key.isNull())
        throw std::runtime_error("issued certificate did not load: " + name.toStdString());
    return id;
}

TestHttpServer::TestHttpServer(Handler handler, bool tls) : m_handler(std::move(handler)), m_tls(tls)
{
    if (!listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("test server cannot listen");
}

TestHttpServer::~TestHttpServer()
{
    // Signals are cut before the abort, so no handler runs while the server is being torn down.
    for (auto& p : m_peers) {
        p->socket->disconnect();
        p->socket->abort();
        p->socket->deleteLater();
    }
}

QString TestHttpServer::url(const QString& path, const QString& host) const
{
    return QStringLiteral("%1://%2:%3%4").arg(m_tls ? "https" : "http", host).arg(port()).arg(path);
}

int TestHttpServer::openConnections() const
{
    int n = 0;
    for (const auto& p : m_peers)
        n += p->socket->state() == QAbstractSocket::ConnectedState;
    return n;
}

QByteArray TestHttpServer::reply(int status, const QByteArray& body, const QList<QByteArray>& extraHeaders)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const QByteArray& h : extraHeaders)
        out += h + "\r\n";
    return out + "\r\n" + body;
}

void TestHttpServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket;
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(m_identity ? m_identity->cert : TestTls::shared().serverCert);
        ssl->setPrivateKey(m_identity ? m_identity->key : TestTls::shared().serverKey);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->setProtocol(m_protocol);
        // The stored context has to be in place before encryption starts, or the socket would make
        // its own. The first connection has none to take, so its context is kept just after the
        // start, and later ones can resume its sessions.
        if (m_resumeSessions && m_sessionContext)
            QSslSocketPrivate::checkSettingSslContext(ssl, m_sessionContext);
        ssl->startServerEncryption();
        if (m_resumeSessions && !m_sessionContext)
            m_sessionContext = QSslSocketPrivate::sslContext(ssl);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
    auto peer = std::make_unique<TestPeer>();
    peer->socket = socket;
    peer->index = ++m_connections;
    // The list owns the peer through a pointer until the server is destroyed, so this address
    // stays valid for the signal as more peers arrive.
    TestPeer* raw = peer.get();
    m_peers.push_back(std::move(peer));
    connect(socket, &QIODevice::readyRead, this, [this, raw] { onBytes(*raw); });
}

void TestHttpServer::onBytes(TestPeer& peer)
{
    peer.buffer += peer.socket->readAll();
    // One read may bring half a request or several. The loop serves the whole ones and leaves an
    // incomplete rest in the buffer for the next readyRead.
    for (;;) {
        const qsizetype end = peer.buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = peer.buffer.left(end).split('\n');
        ServedRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = QString::fromLatin1(first.value(0));
        request.target = QString::fromLatin1(first.value(1));
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QString name = QString::fromLatin1(line.left(colon).trimmed());
            const QString value = QString::fromUtf8(line.mid(colon + 1).trimmed());
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // With the blank line at offset 50 and a Content-Length of 10, 64 bytes are needed: 50 + 4
        // + 10. Without the header the length is 0 and the body counts as empty.
        if (peer.buffer.size() < end + 4 + length)
            return;
        request.body = peer.buffer.mid(end + 4, length);
        peer.buffer.remove(0, end + 4 + length);
        request.connection = peer.index;
        request.onConnection = ++peer.served;
        m_requests.append(request);
        m_handler(peer, request);
    }
}

TestDnsServer::TestDnsServer(Handler handler, const QHostAddress& address, quint16 port) : m_handler(std::move(handler))
{
    // A failed bind throws nothing; the caller has to ask bound().
    m_socket.bind(address, port);
    QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
        // readyRead does not repeat while datagrams wait unread, so all of them are taken now.
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_socket.receiveDatagram();
            ++m_queries;
            for (const QByteArray& out : m_handler(d.data()))
                m_socket.writeDatagram(out, d.senderAddress(), d.senderPort());
        }
    });
}

// Turns the query itself into the reply: a few header bytes are overwritten and the records are
// appended. The query must therefore end right after its question.
QByteArray TestDnsServer::answer(const QByteArray& query, int rcode, const QList<Record>& records, int idDelta)
{
    QByteArray out = query;
    // An idDelta of 1 turns id 0x1234 into 0x1235, which no longer matches the query; the masks
    // below wrap an overflow to 16 bits.
    const int id = ((quint8(query[0]) << 8) | quint8(query[1])) + idDelta;
    out[0] = char((id >> 8) & 0xff);
    out[1] = char(id & 0xff);
    out[2] = char(0x81);
    out[3] = char(0x80 | (rcode & 0x0f));
    out[6] = 0;
    out[7] = char(records.size());
    for (const Record& r : records) {
        // 0xc00c points to offset 12, where the question's name starts behind the header. Then
        // come the type, class 1 (IN), a lifetime of 60 seconds and the data's length in two
        // bytes: 0, 4 for an address.
        const char fixed[] = {char(0xc0), 0x0c, 0, char(r.type), 0, 1, 0, 0, 0, 60, char(r.data.size() >> 8), char(r.data.size() & 0xff)};
        out.append(fixed, sizeof fixed);
        out.append(r.data);
    }
    return out;
}

TestDnsServer::Record TestDnsServer::a(const QString& dotted)
{
    QByteArray data;
    for (const QString& part : dotted.split('.'))
        data.append(char(part.toInt()));
    return {1, data};
}

TestDnsServer::Record TestDnsServer::cname(const QString& name)
{
    // "a.cdn.test" becomes 1 a 3 cdn 4 test 0: each label behind its length, and a zero byte to
    // end the name.
    QByteArray data;
    for (const QString& label : name.split('.')) {
        data.append(char(label.size()));
        data.append(label.toLatin1());
    }
    data.append('\0');
    return {5, data};
}
