#include "foundation/Log.h"

#include <mutex>

#include <QStringList>
#include <QtGlobal>

namespace {
std::mutex g_mutex;
Log::Sink g_sink;
bool g_capture = false;
QStringList g_captured;
bool quiet()
{
    static const bool q = qEnvironmentVariableIsSet("VABRIX_QUIET_LOG");
    return q;
}

void toConsole(const QString& line)
{
    std::lock_guard lock(g_mutex);
    if (g_capture)
        g_captured << line;
    if (!quiet())
        qInfo().noquote() << line;
}
}  // namespace

namespace Log {

void line(const QString& taggedLine)
{
    toConsole(taggedLine);
    Sink sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink)
        sink(taggedLine);
}

void info(const char* tag, const QString& message) { line(QStringLiteral("[%1] %2").arg(QLatin1String(tag), message)); }

void console(const char* tag, const QString& message) { toConsole(QStringLiteral("[%1] %2").arg(QLatin1String(tag), message)); }

void setSink(Sink sink)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

void setCapture(bool on)
{
    std::lock_guard lock(g_mutex);
    g_capture = on;
}

QStringList captured()
{
    std::lock_guard lock(g_mutex);
    return g_captured;
}

void clearCaptured()
{
    std::lock_guard lock(g_mutex);
    g_captured.clear();
}

}  // namespace Log
