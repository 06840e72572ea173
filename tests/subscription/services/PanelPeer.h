#pragma once

#include <memory>
#include <optional>

#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "../../backend/provider/ProviderTestSupport.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/EncryptedHttpClient.h"
#include "backend/query/KeyManager.h"
#include "backend/query/PanelApi.h"
#include "backend/query/V2QueryClient.h"
#include "foundation/Json.h"
#include "foundation/PreferencesStore.h"

// The local panel peer (HTTPS, its own test CA), started once per test process and stopped at exit.
class PanelPeer {
public:
    static PanelPeer& shared();
    ~PanelPeer();

    bool isRunning() const { return m_port > 0; }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QString caPath() const { return m_state.path() + "/ca.pem"; }

    // The peer's control and inspection routes, through Qt's own HTTP client.
    void control(const Json& change);
    Json state();
    int counter(const char* name);

private:
    PanelPeer();
    QByteArray plumbing(const QString& path, const std::optional<Json>& body);

    QTemporaryDir m_state;
    QProcess m_process;
    QNetworkAccessManager m_qnam;
    int m_port = 0;
};

// A fresh installation whose whole backend stack talks to the local panel peer: store, cache, airport
// service, middleware, key manager, encrypted transport, session store, query client and panel API.
class PanelStack {
public:
    PanelStack();
    ~PanelStack();

    PanelPeer& peer() { return PanelPeer::shared(); }
    void signIn();
    // The demo account as the peer started with it, for a test that changes the account.
    void freshAccount() { peer().control(Json{{"fresh_account", true}}); }

    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, KeyManager::posterFor(http)};
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
    PanelApi api{PanelApi::Services{&client, &config, &fx.cache(), &keys, &fx.storage(), &airport}};
};
