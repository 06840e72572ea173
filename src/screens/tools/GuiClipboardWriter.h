#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Gives the tools page's clipboard seam the GUI clipboard. The controllers stay free of Qt GUI: the page
// creates one of these, and from then on SystemClipboard writes through QGuiApplication::clipboard().
// Without a GUI application (tests, headless runs) nothing is installed and copies are dropped.
class GuiClipboardWriter : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit GuiClipboardWriter(QObject* parent = nullptr);
    // Installs the writer once per process; answers whether a GUI clipboard is there to write to.
    static bool install();
};
