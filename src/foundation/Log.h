#pragma once

#include <functional>

#include <QString>

// The one debug log sink. Every component logs a tagged line "[ClassName] message".
// Lines go to the console; the encrypted debug log installs itself as the sink and records them
// while debug logging is on. Never log a secret, only its length.
namespace Log {

using Sink = std::function<void(const QString& taggedLine)>;

// "[tag] message" to the console and the sink.
void info(const char* tag, const QString& message);
// A complete tagged line to the console and the sink.
void line(const QString& taggedLine);
// Console only: for components whose lines must never reach the debug log file.
void console(const char* tag, const QString& message);

// Installs (or, with an empty function, removes) the sink behind info() and line().
void setSink(Sink sink);

// Lines the console would print are also kept here when capture is on (tests read them).
void setCapture(bool on);
QStringList captured();
void clearCaptured();

}  // namespace Log
