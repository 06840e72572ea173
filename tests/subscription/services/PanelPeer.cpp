/*
 * Runs a Python panel as a child process, talks to its control routes over HTTPS, and points a
 * whole backend stack at it. One process serves every test of the binary, so each PanelStack
 * resets the peer and the shared client state before use. The stack's certificates are set before
 * its first request, and its background work is settled before the shared state is dropped.
 */
#include "PanelPeer.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include "backend/http/SecureSocketContextProvider.h"
#include "backend/query/RsaKeyPair.h"
#include "foundation/ServiceSlot.h"

namespace {

// Generated at the first call and then reused, so the cost of making an RSA pair is paid once per
// process.
const RsaKeyPair& sharedKeyPair()
{
    static const RsaKeyPair pair = rsakeys::generateRsaKeyPair();
    return pair;
}

// Returned by reference so that shared() can fill the slot and the environment can empty it. A
// static PanelPeer object would be destroyed only at process exit, too late for its Qt members.
PanelPeer*& peerSlot()
{
    static PanelPeer* peer = nullptr;
    return peer;
}

// Stops the peer once all tests have run, while the application object still exists.
class PanelPeerEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete peerSlot();
        peerSlot() = nullptr;
    }
};

// GoogleTest owns the environment and deletes it. Registration happens during static
// initialisation, before the tests run.
[[maybe_unused]] const auto* const kPanelEnvironment = ::testing::AddGlobalTestEnvironment(new PanelPeerEnvironment());

}  // namespace

PanelPeer& PanelPeer::shared()
{
    if (!peerSlot())
        peerSlot() = new PanelPeer();
    return *peerSlot();
}

PanelPeer::PanelPeer()
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start("python3", {sourceDir() + "/tests/peers/panel/panel.py", "--state-dir", m_state.path()});
    const QString portFile = m_state.path() + "/port";
    // Both files must exist before the peer is used. After 20 seconds without them the port stays
    // 0, which isRunning() reports as false.
    if (!waitUntil([&] { return QFile::exists(portFile) && QFile::exists(caPath()); }, std::chrono::seconds(20)))
        return;
    QFile f(portFile);
    if (f.open(QIODevice::ReadOnly))
        m_port = QString::fromLatin1(f.readAll()).trimmed().toInt();
}

PanelPeer::~PanelPeer()
{
    if (m_process.state() != QProcess::NotRunning) {
        // Waiting for the end matters because m_state removes its directory after this body, and
        // the process works in it.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray PanelPeer::plumbing(const QString& path, const std::optional<Json>& body)
{
    QNetworkRequest request(QUrl(url() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caPath(), QSsl::Pem));
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = body ? m_qnam.post(request, json::toBytes(*body)) : m_qnam.get(request);
    // A reply that has no status after ten seconds reads as 0 and fails the check below, but the
    // caller still gets its bytes.
    waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(10));
    const QByteArray bytes = reply->readAll();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200) << path.toStdString();
    reply->deleteLater();
    return bytes;
}

void PanelPeer::control(const Json& change) { plumbing("/__control", change); }
Json PanelPeer::state() { return json::parse(plumbing("/__state", std::nullopt)).value_or(Json()); }
// A counter the peer does not list reads as 0.
int PanelPeer::counter(const char* name) { return state()["counters"].value(name, 0); }

PanelStack::PanelStack()
{
    // The reset comes first, so the certificates go to the new instance and not to one about to be
    // dropped.
    ServiceSlot<SecureSocketContextProvider>::reset();
    SecureSocketContextProvider::instance().setExtraTrustedCertificates(
        QSslCertificate::fromPath(peer().caPath(), QSsl::Pem));
    ApiConfig::resetSharedState();
    fx.setPrimary(peer().url());
    fx.write("device_id", "dev-sub-1");
    keys.setKeyPairForTesting(sharedKeyPair());
    keys.setCurrentBase(peer().url());
    airport.setKeyInvalidator([] {});
    peer().control(Json{{"reset", true}});
}

PanelStack::~PanelStack()
{
    runTask(middleware.settle());
    ApiConfig::resetSharedState();
    ServiceSlot<SecureSocketContextProvider>::reset();
}

void PanelStack::signIn()
{
    const Json user = runTask(api.login("demo@vabrix.test", "demo-password-1"));
    // A failed ASSERT leaves only signIn(); a test that calls it directly runs on.
    ASSERT_EQ(user.value("email", ""), "demo@vabrix.test");
}
