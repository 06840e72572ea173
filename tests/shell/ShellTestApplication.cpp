#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>

// The shell's tests show QML items and the tray, which need a widget application (offscreen).
QCoreApplication* vabrixCreateTestApplication(int& argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
}

Q_IMPORT_QML_PLUGIN(Vabrix_KitPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ShellPlugin)
