/*
 * Takes errors that nothing else caught, decides how serious each one is and leaves the matching
 * traces. The dispatch functions are the way in: they call whatever installErrorHandlers stored in
 * the globals, and fall back to plain output before that. Each handler tests for cancellation
 * first, then for a transient network error, and only what passes both is treated as a real
 * failure and may be filed as a crash record. Classification works on std::exception_ptr, so the
 * helpers rethrow the error to see its concrete type.
 */
#include "foundation/GlobalErrorHandlers.h"

#include <algorithm>
#include <array>

#include "foundation/AbortReporter.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/CancelledError.h"
#include "foundation/CrashReport.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SocketException.h"

namespace {

// Empty until installErrorHandlers runs. The dispatchers test before calling, because calling an
// empty std::function throws std::bad_function_call.
PlatformErrorHandler g_platformHandler;
FrameworkErrorHandler g_frameworkHandler;
FrameworkErrorHandler g_presenter;

// Compared with text already lowered, so a phrase added here with a capital letter would never
// match.
constexpr std::array<const char*, 7> kTransientPhrases = {
    "operation not permitted", "network is unreachable", "host is unreachable", "no route to host",
    "connection refused",      "network is down",        "host is down",
};

// WSAENETDOWN, WSAENETUNREACH, WSAENOTCONN, WSAECONNREFUSED, WSAEHOSTDOWN, WSAEHOSTUNREACH.
constexpr std::array<int, 6> kTransientWinsockCodes = {10050, 10051, 10057, 10061, 10064, 10065};

// The text is tried first and wins over the code. Without a matching phrase the code decides, so
// 10061 with a translated message still counts as transient while 10060 does not; with neither,
// the error is a real one.
bool isTransientSocketError(const SocketException& e)
{
    const QString lower = e.toString().toLower();
    for (const char* phrase : kTransientPhrases)
        if (lower.contains(QLatin1String(phrase)))
            return true;
    if (const auto code = e.osErrorCode())
        return std::find(kTransientWinsockCodes.begin(), kTransientWinsockCodes.end(), *code) !=
               kTransientWinsockCodes.end();
    return false;
}

void defaultPresenter(const FrameworkErrorDetails& details)
{
    // The fullest text wins: the whole report, then the toolkit's wording, then what the exception
    // itself says.
    const QString text = !details.reportText.isEmpty() ? details.reportText
                         : !details.errorText.isEmpty() ? details.errorText
                                                        : thrownText(details.error);
    Log::console("Skerra", text);
}

}  // namespace

QString thrownText(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so null has to leave here.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        // Reached by thrown values that do not derive from std::exception, such as an int or a
        // string.
        return QStringLiteral("Unknown error");
    }
}

// The dynamic type decides: RhttpNetworkException answers for itself, a socket error is judged by
// text and code, and any other exception counts as lasting.
bool isTransientNetworkError(const std::exception& error)
{
    if (auto* net = dynamic_cast<const RhttpNetworkException*>(&error))
        return net->transient();
    if (auto* socket = dynamic_cast<const SocketException*>(&error))
        return isTransientSocketError(*socket);
    return false;
}

bool isTransientNetworkError(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, so the derived type survives for the dynamic_casts; a copy would be
        // sliced to std::exception and never match.
        return isTransientNetworkError(e);
    } catch (...) {
        return false;
    }
}

QString shortErrorText(const QString& text, int limit)
{
    // A limit of zero or less means no limit, not an empty result.
    if (limit <= 0 || text.size() <= limit)
        return text;
    // With limit 160, a longer text gives 160 units and the ellipsis. If unit 159 is the first
    // half of a pair, cut drops to 159 and the whole character goes.
    qsizetype cut = limit;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

bool onPlatformError(std::exception_ptr error, const QString& stackTrace)
{
    const QString text = thrownText(error);
    // Work given up at quit is no failure: noted in the debug log only.
    if (isCancelled(error)) {
        Log::info("Main", "Cancelled: " + shortErrorText(text, 160));
        return true;
    }
    if (isTransientNetworkError(error)) {
        const QString shortText = shortErrorText(text, 160);
        Log::console("Main", "Suppressed transient platform error: " + shortText);
        BreadcrumbRecorder::instance().add(QStringLiteral("network"), "Suppressed transient platform error: " + shortText);
        return true;
    }
    // The console gets the full text, the breadcrumb at most 120 units of it.
    Log::console("Main", "Platform error: " + text);
    BreadcrumbRecorder::instance().add(QStringLiteral("error"), "PlatformError: " + shortErrorText(text, 120),
                                       BreadcrumbLevel::error);
    // Turning reporting off stops only the stored record; the log line and the breadcrumb above
    // are already made.
    if (!CrashReport::reportingAllowed())
        return true;
    // Counted like every task nobody awaits: the quit and the tests wait for its write.
    DetachedTasks::start(CrashReport::instance().record(QStringLiteral("platform_error"), text, stackTrace),
                         "GlobalErrorHandlers");
    return true;
}

void onFrameworkError(const FrameworkErrorDetails& details)
{
    // Tested before the presenter runs, so cancelled work is never presented as an error.
    if (isCancelled(details.error)) {
        Log::info("Main", "Cancelled: " + shortErrorText(thrownText(details.error), 160));
        return;
    }
    // Comes before the transient test, so a network error that is not recorded below is still
    // presented.
    if (g_presenter)
        g_presenter(details);
    else
        defaultPresenter(details);

    const QString text = !details.errorText.isEmpty() ? details.errorText : thrownText(details.error);
    // An error known only by its text has a null pointer here, which is never transient, so it
    // goes on as a real failure.
    if (isTransientNetworkError(details.error)) {
        const QString shortText = shortErrorText(text, 160);
        Log::console("Main", "Suppressed transient Skerra error: " + shortText);
        BreadcrumbRecorder::instance().add(QStringLiteral("network"), "Suppressed transient Skerra error: " + shortText);
        return;
    }
    BreadcrumbRecorder::instance().add(QStringLiteral("error"), "SkerraError: " + shortErrorText(text, 120),
                                       BreadcrumbLevel::error);
    if (!CrashReport::reportingAllowed())
        return;
    DetachedTasks::start(CrashReport::instance().record(QStringLiteral("skerra_error"), details.reportText,
                                                        details.stackTrace.value_or(QString())),
                         "GlobalErrorHandlers");
}

void installErrorHandlers()
{
    g_frameworkHandler = &onFrameworkError;
    g_platformHandler = &onPlatformError;
    // An abort ends the process past both handlers: it leaves a dump the next start uploads, as a crash of
    // the native core does.
    AbortReporter::install(CrashReport::instance().nativeCrashDirNow());
}

bool dispatchPlatformError(std::exception_ptr error, const QString& stackTrace)
{
    // The answer comes from the handler. With none installed it is false, telling the caller that
    // nobody dealt with the error.
    if (g_platformHandler)
        return g_platformHandler(error, stackTrace);
    Log::console("Main", "Platform error: " + thrownText(error));
    return false;
}

void dispatchFrameworkError(const FrameworkErrorDetails& details)
{
    // The installed handler presents the error itself, so returning here keeps it from being
    // presented twice.
    if (g_frameworkHandler) {
        g_frameworkHandler(details);
        return;
    }
    if (g_presenter)
        g_presenter(details);
    else
        defaultPresenter(details);
}

// Passing an empty function brings defaultPresenter back.
void setFrameworkErrorPresenter(FrameworkErrorHandler presenter) { g_presenter = std::move(presenter); }
