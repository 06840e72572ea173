#pragma once

#include <QString>
#include <QStringList>

// The public hosts the tools talk to. They are build settings; tests point every one of them at
// loopback peers of their own. A host may carry a port ("127.0.0.1:8443").
struct ToolsEndpoints {
    QString testDomain = QStringLiteral("example.com");  // documentation domain that resolves publicly
    QString pingHost = QStringLiteral("1.1.1.1");         // a public anycast DNS resolver
    QStringList speedHosts{QStringLiteral("speed.cloudflare.com"), QStringLiteral("cachefly.cachefly.net"),
                           QStringLiteral("proof.ovh.net")};
    QString publicIpHost = QStringLiteral("api.ipify.org");
    QString pingProgram = QStringLiteral("ping");
    QString flushProgram = QStringLiteral("ipconfig");
    bool flushSupported =
#ifdef Q_OS_WIN
        true;
#else
        false;
#endif
};
