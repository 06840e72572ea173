#pragma once

#include <QString>

// The LAN listener of the local proxy: all interfaces, with the credentials every client must give.
// Made only from complete credentials.
struct LanListen {
    QString host = QStringLiteral("0.0.0.0");
    QString user;
    QString pass;
};
