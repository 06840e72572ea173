/*
 * Implements the fakes and scopes the tools tests share, and runs the local download peer. The
 * fakes record each request before answering, so failed requests are counted too. The scopes
 * change process-wide settings in their constructors and put them back in their destructors.
 * SpeedPeer starts a Python process, learns its ports from files in a temporary directory, and
 * then talks to it over HTTPS.
 */
#include "ToolsTestSupport.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "shell/l10n/AppLanguage.h"

QCoro::Task<ResolveResult> FakeResolver::resolve(QString host, std::optional<std::chrono::milliseconds> limit)
{
    asked << host;
    lastLimit = limit;
    const auto it = answers.find(host);
    if (it == answers.end())
        co_return ResolveResult{{}, QStringLiteral("Host not found")};
    ResolveResult r = it->second;
    co_return r;
}

QCoro::Task<ProbeResult> FakeConnector::tcpConnectTime(QString host, int port, std::chrono::milliseconds)
{
    calls << std::make_pair(host, port);
    if (script.empty())
        co_return ProbeResult{false, 4000, QStringLiteral("Connection refused")};
    // Copied before pop_front(), because front() only refers to the element being removed.
    ProbeResult r = script.front();
    script.pop_front();
    co_return r;
}

QCoro::Task<CommandResult> ScriptedRunner::run(QString program, QStringList arguments, std::chrono::milliseconds timeout)
{
    calls << std::make_pair(program, arguments);
    lastTimeout = timeout;
    // Calling an empty std::function would throw, so a runner with no answer set returns a default
    // result.
    CommandResult r = answer ? answer(program, arguments) : CommandResult{};
    co_return r;
}

CommandResult finished(int exitCode, const QByteArray& out, const QByteArray& err)
{
    CommandResult r;
    r.started = true;
    r.exitCode = exitCode;
    r.standardOutput = out;
    r.standardError = err;
    return r;
}

LanguageScope::LanguageScope(const QString& locale) { AppLanguage::instance().switchTo(locale); }
// Goes back to English whatever the language was before, so nested scopes do not restore an outer
// one.
LanguageScope::~LanguageScope() { AppLanguage::instance().switchTo("en"); }

ScaledTimeouts::ScaledTimeouts(double factor) : m_previous(Timing::scale()) { Timing::setScale(factor); }
ScaledTimeouts::~ScaledTimeouts() { Timing::setScale(m_previous); }

SpeedPeer::SpeedPeer(const QStringList& extraArguments)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start("python3", QStringList{sourceDir() + "/tests/peers/speed/speed.py", "--state-dir", m_dir.path()} + extraArguments);
    const QString portFile = m_dir.path() + "/port";
    // The port file is the sign that the peer is up. If it does not appear within 20 seconds both
    // ports stay 0 and started() is false.
    if (!waitUntil([&] { return QFile::exists(portFile); }, std::chrono::seconds(20)))
        return;
    for (auto [name, target] : {std::pair{"/port", &m_port}, std::pair{"/proxy_port", &m_proxyPort}}) {
        QFile f(m_dir.path() + name);
        if (f.open(QIODevice::ReadOnly))
            *target = QString::fromLatin1(f.readAll()).trimmed().toInt();
    }
}

SpeedPeer::~SpeedPeer()
{
    // Waits after the kill so that the process has ended before m_process and then m_dir are
    // destroyed.
    m_process.kill();
    m_process.waitForFinished(5000);
}

QList<QSslCertificate> SpeedPeer::ca() const { return QSslCertificate::fromPath(m_dir.path() + "/ca.pem", QSsl::Pem); }

QByteArray SpeedPeer::plumbing(const QString& path, const std::optional<Json>& body)
{
    QNetworkAccessManager qnam;
    QNetworkRequest request(QUrl("https://" + host() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(ca());
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = body ? qnam.post(request, json::toBytes(*body)) : qnam.get(request);
    // Gives up after 10 seconds; the caller then gets whatever bytes have arrived, perhaps none.
    waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(10));
    const QByteArray bytes = reply->readAll();
    delete reply;
    return bytes;
}

void SpeedPeer::control(const Json& change) { plumbing("/__control", change); }

Json SpeedPeer::state() { return json::parse(plumbing("/__state", std::nullopt)).value_or(Json()); }
