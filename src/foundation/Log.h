#pragma once

#include <functional>

#include <QString>
#include <QStringList>

// The one place log lines leave the process. Every component logs a tagged line "[ClassName] message"
// to the debug log sink; the encrypted debug log installs itself as the sink, records lines while a
// debug session is open and only then echoes them to the console. A few components write to the
// console only, start-up steps to both. Every line is redacted on its way out: a URL keeps its
// scheme, host, port and path, never its user-info, query values or fragment. Never log a secret,
// only its length.
namespace Log {

using Sink = std::function<void(const QString& taggedLine)>;

// "[tag] message" to the debug log sink only.
void info(const char* tag, const QString& message);
// A complete tagged line to the debug log sink only.
void line(const QString& taggedLine);
// Console only: for components whose lines must never reach the debug log file.
void console(const char* tag, const QString& message);
// Both the console and the debug log sink.
void both(const char* tag, const QString& message);
// The debug log's own echo of a line it recorded (already stamped) to the console.
void echo(const QString& recordedLine);

// Installs (or, with an empty function, removes) the sink behind info(), line() and both().
void setSink(Sink sink);

// Tests: receives what would be printed to the console instead of it; an empty function restores it.
void setConsoleForTest(Sink console);

// The text with every URL in it reduced to what may be shown (see above).
QString redact(const QString& text);

// Every line logged (to either place, redacted) is also kept here when capture is on (tests read them).
void setCapture(bool on);
QStringList captured();
void clearCaptured();

}  // namespace Log
