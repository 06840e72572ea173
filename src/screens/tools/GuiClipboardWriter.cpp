#include "screens/tools/GuiClipboardWriter.h"

#include <QClipboard>
#include <QGuiApplication>

#include "screens/tools/ToolsSystemSeams.h"

GuiClipboardWriter::GuiClipboardWriter(QObject* parent) : QObject(parent) { install(); }

bool GuiClipboardWriter::install()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    static const bool installed = [] {
        SystemClipboard::setWriter([](const QString& text) {
            // The application may be gone at exit; a copy then has nowhere to go.
            if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
                app->clipboard()->setText(text);
        });
        return true;
    }();
    return installed;
}
