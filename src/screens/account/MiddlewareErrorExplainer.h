#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <QList>
#include <QString>
#include <QStringList>

#include "backend/query/MiddlewareAttemptStats.h"

struct MiddlewareErrorReport {
    QString summary;
    QString details;  // lines joined by "\n"
};

// Turns a failed backend request of the sign-in screen into a one-line summary (what kind of problem, what
// to try) and a details block to copy for support. No backend host or URL reaches the screen: every known
// entry point (built-in base URLs, middleware nodes, the provider's API domains) becomes "mw#<n>", any other
// URL is cut down to its path.
class MiddlewareErrorExplainer {
public:
    // Where the entry points come from; the defaults read the process-wide services.
    struct Sources {
        QStringList builtInUrls;       // primary first, then builtInApiBaseUrls()
        QStringList middlewareUrls;    // node list order
        QStringList apiDomainUrls;     // the provider's API domains
        std::optional<MiddlewareAttemptStats> stats;  // already filtered to the fresh ones
    };
    static Sources currentSources();

    static MiddlewareErrorReport explain(std::exception_ptr error, const QString& scene, bool showPrefix = false);
    static MiddlewareErrorReport explain(std::exception_ptr error, const QString& scene, bool showPrefix,
                                         const Sources& sources);

    using LabelMap = QList<std::pair<QString, QString>>;  // host -> "mw#n", in label order
    static LabelMap entryLabels(const Sources& sources);
    static QString errorText(std::exception_ptr error);
    static QString typeName(std::exception_ptr error);
    static QString redact(const QString& raw, const LabelMap& labels);
    static std::optional<QString> entryLabelOf(const QString& raw, const LabelMap& labels);
    static bool isMiddlewareHost(const QString& raw, const Sources& sources);
    // What a failure of the key exchange or of the reply's own protection means for the user, in the
    // interface language (the protocol's words stay in the log); none for any other failure.
    static std::optional<QString> protocolFailureText(std::exception_ptr error);
    // What the backend's refusal of the secure channel under a request means for the user (a key it does not
    // know, a signature it refused, as when this computer's clock is far off), in the interface language;
    // none for any other failure. The backend's own words for it are not for the screen.
    static std::optional<QString> secureChannelFailureText(std::exception_ptr error);
};
