/*
 * Turns a tag and a message into one line, redacts it, and hands the result to the capture list,
 * the console, the sink or a mix of them. The logging functions differ in which of these they
 * call, and each redacts first, so no target sees the raw text. One mutex guards the sink, the
 * console override and the captured lines.
 */
#include "foundation/Log.h"

#include <mutex>

#include <QRegularExpression>
#include <QtGlobal>

namespace {
std::mutex g_mutex;
Log::Sink g_sink;
Log::Sink g_console;
bool g_capture = false;
QStringList g_captured;
bool quiet()
{
    // Read once, at the first line printed; a later change of the variable has no effect in this
    // process.
    static const bool q = qEnvironmentVariableIsSet("VABRIX_QUIET_LOG");
    return q;
}

void capture(const QString& line)
{
    std::lock_guard lock(g_mutex);
    if (g_capture)
        g_captured << line;
}

void print(const QString& line)
{
    Log::Sink console;
    {
        std::lock_guard lock(g_mutex);
        console = g_console;
    }
    if (console)
        console(line);
    else if (!quiet())
        qInfo().noquote() << line;
}

void toSink(const QString& line)
{
    // Copied under the lock but called after it is released: a sink that logs would otherwise lock
    // g_mutex a second time and hang. The copy can still be running after setSink() has replaced
    // the original.
    Log::Sink sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink)
        sink(line);
}

// Both values go in with one arg() call, so a "%1" inside the message stays as it is.
QString tagged(const char* tag, const QString& message) { return QStringLiteral("[%1] %2").arg(QLatin1String(tag), message); }

// One query: every value hidden, the names kept so a line still says what was sent.
QString redactedQuery(const QString& query)
{
    QStringList pairs = query.split('&');
    for (QString& pair : pairs) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0) {
            if (!pair.isEmpty())
                pair = QStringLiteral("***");
        } else if (equals + 1 < pair.size()) {
            pair = pair.left(equals + 1) + QStringLiteral("***");
        }
    }
    return pairs.join('&');
}
}  // namespace

namespace Log {

QString redact(const QString& text)
{
    if (!text.contains(QLatin1String("://")))
        return text;
    // scheme://authority path ?query #fragment, ending at white space or a quotation mark.
    static const QRegularExpression kUrl(QStringLiteral(
        R"(([A-Za-z][A-Za-z0-9+.\-]*://)([^\s/?#"'<>]*)([^\s?#"'<>]*)(\?[^\s#"'<>]*)?(#[^\s"'<>]*)?)"));
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    auto it = kUrl.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        QString authority = m.captured(2);
        // The last '@' ends the user-info, so a password that itself contains '@' is hidden whole.
        const qsizetype at = authority.lastIndexOf('@');
        if (at >= 0)
            authority = QStringLiteral("***@") + authority.mid(at + 1);
        out += m.captured(1) + authority + m.captured(3);
        if (const QString query = m.captured(4); !query.isEmpty())
            out += '?' + redactedQuery(query.mid(1));
        // A lone '#' has nothing to hide and is kept.
        if (const QString fragment = m.captured(5); fragment.size() > 1)
            out += QStringLiteral("#***");
        else
            out += fragment;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

void line(const QString& taggedLine)
{
    const QString safe = redact(taggedLine);
    capture(safe);
    toSink(safe);
}

void info(const char* tag, const QString& message) { line(tagged(tag, message)); }

void console(const char* tag, const QString& message)
{
    const QString safe = redact(tagged(tag, message));
    capture(safe);
    print(safe);
}

void both(const char* tag, const QString& message)
{
    const QString safe = redact(tagged(tag, message));
    capture(safe);
    print(safe);
    toSink(safe);
}

// Goes neither to the sink nor to the capture list: the sink may call this for a line it just
// received, and sending it back would loop.
void echo(const QString& recordedLine) { print(redact(recordedLine)); }

void setSink(Sink sink)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

void setConsoleForTest(Sink console)
{
    std::lock_guard lock(g_mutex);
    g_console = std::move(console);
}

// Switching capture off keeps the lines already held; clearCaptured() drops them.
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
