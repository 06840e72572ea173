#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QString>

// The two process-wide handlers for what escapes the rest of the client: errors of the interface
// toolkit (building, laying out, painting, callbacks) and uncaught errors of the event loop. Both
// sort the error first: transient network errors are only noted; everything else is logged, left as
// an error breadcrumb and, unless the user turned crash reporting off, filed as a crash report.
//
// The event-loop glue (the application's notify override, the interface engine's error signal,
// detached tasks) hands errors in through dispatchPlatformError / dispatchFrameworkError, which call
// whichever handlers installErrorHandlers put in place.

// What the toolkit tells about one framework error.
struct FrameworkErrorDetails {
    std::exception_ptr error;           // may be null when the toolkit has only text
    QString errorText;                  // the error as the toolkit renders it for reports; empty: from error
    std::optional<QString> stackTrace;
    QString reportText;                 // the text form of the whole report (empty in release builds)
};

using PlatformErrorHandler = std::function<bool(std::exception_ptr error, const QString& stackTrace)>;
using FrameworkErrorHandler = std::function<void(const FrameworkErrorDetails& details)>;

void installErrorHandlers();

// Answers true (handled) in every case.
bool onPlatformError(std::exception_ptr error, const QString& stackTrace);
void onFrameworkError(const FrameworkErrorDetails& details);

bool isTransientNetworkError(std::exception_ptr error);
bool isTransientNetworkError(const std::exception& error);
// Text cut to at most limit UTF-16 code units plus "…", never splitting a surrogate pair.
QString shortErrorText(const QString& text, int limit);
// The text form of anything thrown.
QString thrownText(std::exception_ptr error);

// Entry points for the glue; without installed handlers they only log.
bool dispatchPlatformError(std::exception_ptr error, const QString& stackTrace = {});
void dispatchFrameworkError(const FrameworkErrorDetails& details);

// The toolkit's default error presenter, which runs before the framework handler (it prints the
// report as the toolkit would); the shell may replace it.
void setFrameworkErrorPresenter(FrameworkErrorHandler presenter);
