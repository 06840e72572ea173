#pragma once

#include <QList>
#include <QPair>
#include <QString>

// The configuration the client runs with, printed to the debug log at start.
class AppConfig {
public:
    static QList<QPair<QString, QString>> entries();
    static void dump();
};
