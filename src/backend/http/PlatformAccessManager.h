#pragma once

#include <chrono>

#include <QNetworkAccessManager>

// The HTTP client the client's services make for what its own transport does not carry (a rule download,
// the core daemon's counters, the speed test and the IP check). Once the HTTP set-up has run, every request
// it sends carries the client's user agent and gives up after 30 s in which no byte moved, unless the caller
// named its own agent or time-out (on the request or on this manager).
class PlatformAccessManager : public QNetworkAccessManager {
public:
    static constexpr std::chrono::milliseconds kIdleTimeout{30000};

    explicit PlatformAccessManager(QObject* parent = nullptr);

    // Set by the HTTP set-up; the requests of every manager (made before or after) follow it from then on.
    static void setOverridesInstalled(bool installed);
    static bool overridesInstalled();

    // The request as it goes out: the caller's, with the agent and the time-out filled in where it left
    // them open and the overrides are installed.
    QNetworkRequest outgoing(const QNetworkRequest& request) const;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data) override;
};
