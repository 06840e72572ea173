#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include "shell/kit/AccessibleItems.h"

// The shell's tests show QML items and the tray on a GUI application, as the client does (offscreen),
// and a reader finds the items as in the client.
QCoreApplication* vabrixCreateTestApplication(int& argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    AccessibleItems::install();
    return new QGuiApplication(argc, argv);
}

Q_IMPORT_QML_PLUGIN(Vabrix_KitPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ShellPlugin)
