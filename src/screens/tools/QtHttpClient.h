#pragma once

#include <memory>

#include <QSslConfiguration>

#include "screens/tools/ToolsSeams.h"

class QNetworkAccessManager;

// The tools' HTTP client over Qt's network stack: trusts the application's certificate store (or the
// configuration a caller gives), goes through the proxy choice of each request and reads bodies piece
// by piece. Owns its network manager, so close() drops every connection it opened.
class QtHttpClient : public HttpClient {
public:
    QtHttpClient();
    explicit QtHttpClient(QSslConfiguration tls);
    ~QtHttpClient() override;

    void setConnectTimeout(std::chrono::milliseconds limit) override { m_connectTimeout = limit; }
    void setProxyChoice(std::function<std::optional<HttpProxyChoice>()> choice) override { m_proxy = std::move(choice); }
    QCoro::Task<std::unique_ptr<HttpStream>> get(QUrl url, HttpHeaderList headers,
                                                 std::chrono::milliseconds headLimit) override;
    void close() override;

    // The factory the tools use unless a test installs another.
    static HttpClientFactory defaultFactory();

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::optional<QSslConfiguration> m_tls;
    std::chrono::milliseconds m_connectTimeout{30'000};
    std::function<std::optional<HttpProxyChoice>()> m_proxy;
};
