#include <QGuiApplication>

// The rich-content tests read Markdown and HTML into text documents, which need the GUI application
// (offscreen under the test run).
QCoreApplication* vabrixCreateTestApplication(int& argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
}
