/*
 * Holds the current rule set in memory, loads it from disk on first use and replaces it with sets
 * fetched from the backend. rulesForRouteMode answers from the set at hand and starts a refresh
 * behind it, while refresh waits for the outcome. A refresh resolves the backend's reply, which
 * either holds the lists or names a blob to download, check and decode, then stores and saves the
 * result. Concurrent callers share one load and one refresh, and saves run one after another.
 * clearCache raises a generation counter, by which older work knows to drop its result.
 */
#include "subscription/RoutingRulesService.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>


#include "backend/http/CappedReplyBody.h"
#include "backend/http/PlatformAccessManager.h"
#include "backend/http/RhttpClient.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/BackendOrigins.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/PanelApi.h"
#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/AwaitLatch.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SharedTask.h"
#include "foundation/SignalWait.h"
#include "foundation/Worker.h"

namespace {

constexpr const char* kTag = "RoutingRules";
// What the reply may hold before it stops reading from the socket until this service takes the bytes.
constexpr qint64 kReadBufferBytes = 1'048'576;

void logLine(const QString& message) { Log::info(kTag, message); }

// Gives lower-case hex. Digests are compared as plain text, which is why the manifest and header
// values are lower-cased too.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The session token goes only to an https URL on one of the backend's own origins; a blob hosted
// elsewhere is fetched without it.
bool defaultTokenTarget(const QUrl& url)
{
    return url.scheme() == QLatin1String("https") && BackendOrigins::contains(url);
}

// A manifest names where the blob is, never what the client may open: a local file, another scheme or a
// plain-http host the backend does not own is refused before any request.
bool blobSourceAllowed(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && BackendOrigins::contains(url);
}

// A decode on a worker: the bytes go in by value, the set (or nothing) comes back.
QCoro::Task<std::optional<RoutingRules>> decodeInWorker(QByteArray bytes, QString* failure)
{
    // An exception is turned into text inside the worker, so the caller receives a failure as
    // data.
    struct Outcome {
        std::optional<RoutingRules> rules;
        QString error;
    };
    auto job = [bytes = std::move(bytes)]() -> Outcome {
        try {
            return {RoutingRules::fromBinary(bytes), {}};
        } catch (const std::exception& e) {
            return {std::nullopt, errorText(e)};
        }
    };
    Outcome out = co_await runInWorker(std::move(job));
    // Written after the wait, so a caller that passes a pointer must keep its target alive until
    // this task ends.
    if (failure)
        *failure = out.error;
    co_return out.rules;
}

}  // namespace

// The tasks in progress, held behind a shared pointer. A coroutine keeps its own copy across a
// wait, so clearCache can install a new state without pulling the old one away from it.
struct RoutingRulesService::Shared {
    std::shared_ptr<SharedTask<void>> load;
    std::shared_ptr<SharedTask<std::optional<RoutingRules>>> refresh;
    std::shared_ptr<SharedTask<void>> save;
    QList<std::shared_ptr<SharedTask<void>>> background;
};

RoutingRulesService::RoutingRulesService() : RoutingRulesService(Services{}) {}

// An empty downloader or token test is replaced by the built-in one. Null pointers in services
// stay null and are resolved at each use by the accessors below.
RoutingRulesService::RoutingRulesService(Services services, Downloader downloader, TokenTarget tokenTarget)
    : m_services(services),
      m_downloader(downloader ? std::move(downloader) : Downloader(&RoutingRulesService::httpDownload)),
      m_tokenTarget(tokenTarget ? std::move(tokenTarget) : TokenTarget(&defaultTokenTarget)),
      m_shared(std::make_shared<Shared>())
{
}

RoutingRulesService::~RoutingRulesService() = default;

RoutingRulesService& RoutingRulesService::instance() { return ServiceSlot<RoutingRulesService>::get(); }

PanelApi& RoutingRulesService::panel() { return m_services.panel ? *m_services.panel : PanelApi::instance(); }
ApiConfig& RoutingRulesService::config() { return m_services.config ? *m_services.config : ApiConfig::instance(); }
AirportService& RoutingRulesService::airport() const
{
    return m_services.airport ? *m_services.airport : AirportService::instance();
}

QString RoutingRulesService::binaryCachePath() { return AppPaths::supportDir() + "/routing_rules.bin"; }
QString RoutingRulesService::legacyCachePath() { return AppPaths::supportDir() + "/routing_rules.json"; }

QString RoutingRulesService::currentAirportId() const
{
    const std::optional<QString> runtime =
        m_services.runtimeAirportId ? m_services.runtimeAirportId() : airport().runtimeAirportId();
    // A blank runtime id counts as none, and the id built into the client is used instead.
    const QString id = runtime.value_or(QString()).trimmed();
    return id.isEmpty() ? ProviderBuildSettings::builtInAirportId() : id;
}

std::optional<RoutingRules> RoutingRulesService::currentForAirport() const
{
    // A set held for another airport is not returned, but it stays in memory until something
    // replaces or clears it.
    if (m_current && m_current->appliesToAirport(currentAirportId()))
        return m_current;
    return std::nullopt;
}

QCoro::Task<void> RoutingRulesService::ensureLoaded()
{
    // Also true after a read that found nothing, so the disk is not read again until clearCache
    // resets the flag.
    if (m_loaded)
        co_return;
    // Concurrent first callers share one read of the disk, so a slower read can never overwrite a set
    // that a faster one already handed out.
    std::shared_ptr<Shared> shared = m_shared;
    if (!shared->load)
        shared->load = SharedTask<void>::start(loadOnce());
    // Kept in a local because clearCache may replace the shared state during the wait.
    std::shared_ptr<SharedTask<void>> load = shared->load;
    co_await load->wait();
}

QCoro::Task<void> RoutingRulesService::loadOnce()
{
    // Taken before the first wait: a clearCache during the read changes the counter, and the old
    // file content is then not put back into memory.
    const quint64 generation = m_generation;
    std::optional<RoutingRules> loaded = co_await loadFromDisk();
    if (generation != m_generation)
        co_return;  // cleared while the disk was read
    if (!m_loaded) {
        // A refresh that finished while the disk was read holds the newer set.
        if (!m_current)
            m_current = std::move(loaded);
        // Set even when the disk held no set; an empty cache is a finished load.
        m_loaded = true;
    }
}

QCoro::Task<std::optional<RoutingRules>> RoutingRulesService::refresh()
{
    // The load comes first so that the fallback can be the set from disk when the refresh fails.
    co_await ensureLoaded();
    std::optional<RoutingRules> fallback = currentForAirport();
    std::shared_ptr<Shared> shared = m_shared;
    // A caller that arrives during a refresh joins it and gets its result; its own fallback is
    // then not used.
    if (!shared->refresh || shared->refresh->isDone()) {
        shared->refresh = SharedTask<std::optional<RoutingRules>>::start(refreshFromServer(fallback));
    }
    std::shared_ptr<SharedTask<std::optional<RoutingRules>>> running = shared->refresh;
    // Its lists are shared, not copied, by the copy taken out of the shared result.
    std::shared_ptr<const std::optional<RoutingRules>> sharedResult = co_await running->wait();
    std::optional<RoutingRules> result = *sharedResult;
    // Compared first, because another caller may have started a newer refresh by now, and that one
    // must stay in place.
    if (shared->refresh == running)
        shared->refresh.reset();
    co_return result;
}

QCoro::Task<std::optional<RoutingRules>> RoutingRulesService::rulesForRouteMode(RouteMode mode)
{
    // Global mode uses no rule set, so neither the disk nor the backend is asked.
    if (mode == RouteMode::global)
        co_return std::nullopt;
    co_await ensureLoaded();
    // Taken before the refresh starts, so the answer does not depend on how far the refresh gets
    // before it first waits.
    std::optional<RoutingRules> before = currentForAirport();
    startBackgroundRefresh();
    co_return before;
}

void RoutingRulesService::startBackgroundRefresh()
{
    // The service is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would live in this local lambda, which is gone when the function
    // returns.
    auto job = [](RoutingRulesService* self) -> QCoro::Task<void> {
        try {
            co_await self->refresh();
        } catch (const std::exception& e) {
            logLine("background refresh failed: " + errorText(e));
        }
    };
    // Finished tasks are removed at each start, which keeps the list from growing with every call.
    m_shared->background.removeIf([](const auto& t) { return t->isDone(); });
    m_shared->background.append(SharedTask<void>::start(job(this)));
}

// Looks at the present shared state; work begun before a clearCache belongs to the state set aside
// there.
bool RoutingRulesService::isIdle() const
{
    const auto running = [](const auto& task) { return task && !task->isDone(); };
    if (running(m_shared->load) || running(m_shared->refresh) || running(m_shared->save))
        return false;
    return std::none_of(m_shared->background.begin(), m_shared->background.end(), running);
}

QCoro::Task<void> RoutingRulesService::settle()
{
    // Repeats until no background task is left, since a task may add another while it runs: a
    // refresh that first loads the legacy cache starts a migration. The shared state is fetched
    // again each time because clearCache may have replaced it.
    while (true) {
        std::shared_ptr<Shared> shared = m_shared;
        shared->background.removeIf([](const auto& t) { return t->isDone(); });
        if (shared->background.isEmpty())
            co_return;
        std::shared_ptr<SharedTask<void>> first = shared->background.first();
        co_await first->wait();
    }
}

QCoro::Task<std::optional<RoutingRules>> RoutingRulesService::refreshFromServer(std::optional<RoutingRules> fallback)
{
    // The airport and the generation are fixed before the first wait, so the result is stamped
    // with the airport for which the refresh began.
    const QString airportId = currentAirportId();
    const quint64 generation = m_generation;
    const std::optional<QString> token = co_await config().getV2SessionToken();
    // Without a session token the backend is not asked and the caller keeps the set it had.
    if (!token || token->isEmpty())
        co_return fallback;
    try {
        Json reply = co_await panel().routingRules();
        std::optional<RoutingRules> resolved = co_await resolveManifest(std::move(reply), airportId);
        // Nothing is returned here rather than the fallback, because the fallback comes from the
        // cache that was just cleared.
        if (generation != m_generation) {
            logLine("refresh finished after the cache was cleared; dropped");
            co_return std::nullopt;
        }
        if (!resolved)
            co_return fallback;
        // No wait lies between the generation check and this line, so clearCache cannot come in
        // between.
        m_current = resolved;
        co_await save(*resolved);
        co_return resolved;
    } catch (const std::exception& e) {
        logLine("refresh failed: " + errorText(e));
    }
    co_return fallback;
}

// Needs at least one of the two keys. Without this test a bare manifest would become an empty set
// and replace the usable older one.
std::optional<RoutingRules> RoutingRulesService::inlineFallback(const Json& reply, const QString& airportId) const
{
    if (reply.is_object() && (reply.contains("direct_domains") || reply.contains("proxy_domains")))
        return RoutingRules::fromJson(reply, airportId, Clock::now());
    return std::nullopt;
}

// Remembers a single URL and digest pair, so a new failure replaces the previous one. Only
// mismatches against the manifest's digest are recorded; network errors and failed decodes are
// not.
void RoutingRulesService::recordFailure(const QString& url, const QString& digest)
{
    m_failedUrl = url;
    m_failedDigest = digest;
    m_failedAtMs = Clock::nowMs();
}

QCoro::Task<std::optional<RoutingRules>> RoutingRulesService::resolveManifest(Json reply, QString airportId)
{
    if (!reply.is_object())
        reply = Json::object();
    const std::optional<QString> format = json::stringAt(reply, "format");
    // With any other format, or none, the reply itself is read as the inline lists.
    if (format != QStringLiteral("rlrb-v1"))
        co_return RoutingRules::fromJson(reply, airportId, Clock::now());

    const std::optional<QString> urlValue = json::stringAt(reply, "url");
    if (!urlValue || urlValue->isEmpty()) {
        logLine("rlrb-v1 manifest missing url; falling back");
        co_return std::nullopt;
    }
    const QString url = *urlValue;
    std::optional<QString> expected;
    // A blank digest counts as absent, which leads to the checks for a blob without a manifest
    // digest.
    if (const auto sha = json::stringAt(reply, "sha256"); sha && !sha->trimmed().isEmpty())
        expected = sha->trimmed().toLower();

    // Both the URL and the digest must match the recorded failure. As soon as the manifest names a
    // new digest for the same URL, the download is tried again without waiting.
    if (expected && m_failedUrl == url && m_failedDigest == expected
        && Clock::nowMs() - m_failedAtMs < kFailureMemory.count()) {
        logLine("rlrb-v1 short-circuit: same (url,sha) failed within 1m — skipping download, keeping stale cache. "
                "Server-side manifest/binary mismatch needs fixing before this recovers.");
        co_return std::nullopt;
    }

    try {
        RoutingRulesDownload download = co_await downloadBinary(url);
        // The digest and size are taken now because the body is moved into the decoder further
        // down.
        const QString actual = sha256Hex(download.body);
        const qsizetype size = download.body.size();
        if (expected) {
            // The header is compared first, so a manifest that disagrees with its host is logged
            // as such and not as a damaged body. Returning nothing makes refreshFromServer keep
            // its fallback, while an exception leads to the inline lists below.
            if (download.headerDigest && *download.headerDigest != *expected) {
                logLine(QStringLiteral("rlrb-v1 manifest/header sha mismatch: manifest=%1 header=%2 size=%3; "
                                       "CDN/backend drift, aborting")
                            .arg(*expected, *download.headerDigest).arg(size));
                recordFailure(url, *expected);
                co_return std::nullopt;
            }
            if (actual != *expected) {
                logLine(QStringLiteral("rlrb-v1 sha256 mismatch: expected=%1 actual=%2 size=%3; aborting — keeping stale cache")
                            .arg(*expected, actual).arg(size));
                recordFailure(url, *expected);
                co_return std::nullopt;
            }
            // A body that matches the manifest ends the memory of an earlier failure at this URL,
            // whatever digest that failure had.
            if (m_failedUrl == url) {
                m_failedUrl.reset();
                m_failedDigest.reset();
                m_failedAtMs = 0;
            }
        } else if (download.headerDigest) {
            // Without a manifest digest the header is the only one the blob came with, and it must hold.
            if (*download.headerDigest != actual)
                throw GeneralError(QStringLiteral("header sha256 mismatch: header=%1 actual=%2 size=%3")
                                       .arg(*download.headerDigest, actual).arg(size));
        } else if (!download.overHttps) {
            // Nothing vouches for bytes that came in the clear.
            throw GeneralError(QStringLiteral("blob without any digest over plain http refused (size=%1)").arg(size));
        }

        std::optional<RoutingRules> decoded = co_await decodeInWorker(std::move(download.body), nullptr);
        if (!decoded) {
            logLine("rlrb-v1 decode failed; server blob invalid");
            co_return std::nullopt;
        }
        // Replaces the airport id and time stored in the blob. With a different id left in place,
        // currentForAirport would not return the set.
        co_return decoded->copyWith(airportId, Clock::now());
    } catch (const CancelledError&) {
        throw;  // the quit: no fallback, nothing stored
    } catch (const std::exception& e) {
        logLine("rlrb-v1 binary fetch failed: " + errorText(e));
    }
    // Reached after an exception only; the other outcomes have returned above. Lists sent along
    // with the manifest are the last source tried.
    co_return inlineFallback(reply, airportId);
}

QCoro::Task<RoutingRulesDownload> RoutingRulesService::downloadBinary(QString url)
{
    const QUrl target(url);
    // Checked before the token is read and before the downloader is called, so an injected
    // downloader is covered too.
    if (!blobSourceAllowed(target))
        throw GeneralError(QStringLiteral("blob url refused: scheme \"%1\" on a host the backend does not own; "
                                          "rule blobs come only over https or from the backend's own origins")
                               .arg(target.scheme()));
    const std::optional<QString> token = co_await config().getV2SessionToken();
    std::optional<QString> bearer;
    // The token is attached only if it is not empty and the target test accepts this URL;
    // otherwise the request goes out without it.
    if (token && !token->isEmpty() && m_tokenTarget(QUrl(url)))
        bearer = token;
    RoutingRulesDownload download = co_await m_downloader(url, bearer);
    co_return download;
}

QCoro::Task<RoutingRulesDownload> RoutingRulesService::httpDownload(QString url, std::optional<QString> bearer)
{
    // A client of its own per download: nothing of it (connections, cookies) outlives the download.
    auto manager = std::make_unique<PlatformAccessManager>();
    // Ends a transfer that stalls. A server that keeps sending slowly would not trigger it, so the
    // whole wait is bounded separately by the limit below, one second longer.
    manager->setTransferTimeout(int(Timing::scaled(kDownloadTimeout).count()));
    // The braces matter: with round brackets this line would declare a function.
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(SecureSocketContextProvider::instance().context());
    // The credential must not follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("Accept", "application/vnd.korvalen.rules+bin, application/octet-stream");
    if (bearer)
        request.setRawHeader("Authorization", "Bearer " + bearer->toUtf8());
    // The quit cancels this download with the HTTP client's requests.
    const QPointer<AwaitLatch> cancel = RhttpClient::instance().cancellation();
    // Asked before the request is made, so nothing is sent once the quit has begun.
    if (cancel->isSet())
        throw CancelledError(QStringLiteral("the routing rules download was cancelled because the client is closing"));
    // Accept-Encoding is left to the client, which then also decompresses the body.
    QNetworkReply* raw = manager->get(request);
    SecureSocketContextProvider::instance().answerWithExtraRoots(raw);
    // Declared after the manager and before the body reader, so destruction runs in the reverse
    // order: reader, reply, manager.
    std::unique_ptr<QNetworkReply> reply(raw);
    raw->setReadBufferSize(kReadBufferBytes);
    const std::chrono::milliseconds limit = Timing::scaled(kDownloadTimeout) + std::chrono::milliseconds(1000);
    // The body is taken off the reply as it arrives, so neither the reply's buffer nor this one grows past the
    // cap: a server that never stops sending is cut off there.
    // Woken through the event queue, never from inside the reply's own signal: the reply is aborted and
    // deleted here, after the wait.
    auto done = std::make_shared<AwaitLatch>();
    CappedReplyBody body(raw, kMaxBlobBytes, done.get());
    // The quit sets the same latch as the body reader, so a single wait covers both.
    QObject::connect(cancel.data(), &AwaitLatch::fired, done.get(), &AwaitLatch::set);
    // A reply that has already finished is not waited for, as its signals may have passed.
    if (!raw->isFinished())
        co_await signalWithin(done.get(), &AwaitLatch::fired, limit);
    // Still unfinished here means that the limit ran out, the quit came or the body was cut off;
    // the transfer is stopped in each case.
    if (!raw->isFinished())
        raw->abort();
    // Tested before the status and the reply's error, so a quit is reported as a cancellation and
    // not as the network error that the abort leaves behind. The pointer is tested again because
    // the latch may have been destroyed during the wait.
    if (cancel && cancel->isSet())
        throw CancelledError(QStringLiteral("the routing rules download was cancelled because the client is closing"));
    body.readRest();  // what arrived with the end of the reply
    if (body.overCap())
        throw GeneralError(QStringLiteral("routing_rules blob exceeds %1 bytes; download stopped").arg(kMaxBlobBytes));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 304)
        throw GeneralError("304 not modified — caller should reuse cache");
    if (status < 200 || status > 299) {
        // Without an HTTP response the status attribute is unset and converts to 0, so the reply's
        // own error text is the useful one.
        if (status == 0)
            throw GeneralError("routing_rules binary fetch failed (" + reply->errorString() + ") url=" + url);
        throw GeneralError(QStringLiteral("routing_rules binary fetch failed (HTTP %1) url=%2").arg(status).arg(url));
    }
    // A transfer that broke off after the status line (the peer closed, the limit ran out) is a network
    // failure, not a blob that fails its digest: it must not block the URL as an integrity failure does.
    if (reply->error() != QNetworkReply::NoError)
        throw GeneralError("routing_rules binary fetch cut short (" + reply->errorString() + ") url=" + url);
    RoutingRulesDownload out;
    out.body = std::move(body.bytes());
    // Put into the same form as the computed digest, trimmed and in lower case.
    if (reply->hasRawHeader("x-rlrb-sha256"))
        out.headerDigest = QString::fromLatin1(reply->rawHeader("x-rlrb-sha256")).trimmed().toLower();
    // Taken from the reply and not from the requested URL, so it describes the address that was
    // used after any redirect.
    out.overHttps = reply->url().scheme() == QLatin1String("https");
    co_return out;
}

QCoro::Task<std::optional<RoutingRules>> RoutingRulesService::loadFromDisk()
{
    const QString binary = binaryCachePath();
    // The cache is written beside its file and moved over it; a kill in between leaves the copy behind.
    AtomicFile::removeStaleLeftovers(binary, kTag);
    // The binary cache comes first. The legacy file is read when the binary one is absent, or when
    // it could not be opened or decoded and has been removed.
    if (QFile::exists(binary)) {
        QFile f(binary);
        QString failure;
        if (f.open(QIODevice::ReadOnly)) {
            QByteArray bytes = f.readAll();
            f.close();
            if (bytes.isEmpty())
                co_return std::nullopt;
            std::optional<RoutingRules> rules = co_await decodeInWorker(std::move(bytes), &failure);
            if (rules)
                co_return rules;
        } else {
            failure = f.errorString();
        }
        logLine("binary cache load failed: " + failure);
        // Removed so that the next start does not fail on the same file again.
        QFile::remove(binary);
    }
    const QString legacy = legacyCachePath();
    if (!QFile::exists(legacy))
        co_return std::nullopt;
    try {
        QFile f(legacy);
        if (!f.open(QIODevice::ReadOnly))
            throw GeneralError(f.errorString());
        QString text = QString::fromUtf8(f.readAll());
        f.close();
        if (text.trimmed().isEmpty())
            co_return std::nullopt;
        // Three outcomes are told apart: a set, an error text, or neither. The last stands for
        // JSON that is no object or lacks a version or airport id, and it is not logged as a
        // failure.
        struct Outcome {
            std::optional<RoutingRules> rules;
            QString error;
        };
        auto job = [text = std::move(text)]() -> Outcome {
            try {
                const std::optional<Json> value = json::parse(text);
                if (!value)
                    return {std::nullopt, "FormatException: routing_rules.json is not JSON"};
                if (!value->is_object())
                    return {};
                return {RoutingRules::fromLegacyJson(*value), {}};
            } catch (const std::exception& e) {
                return {std::nullopt, errorText(e)};
            }
        };
        Outcome out = co_await runInWorker(std::move(job));
        if (!out.error.isEmpty())
            throw GeneralError(out.error);
        // Started but not waited for, so the first load does not depend on how long the binary
        // file takes to write.
        if (out.rules)
            migrateInBackground(*out.rules);
        co_return out.rules;
    } catch (const std::exception& e) {
        logLine("legacy cache load failed: " + errorText(e));
    }
    co_return std::nullopt;
}

// The set travels as a parameter so that the coroutine's frame owns it. The task joins the
// background list, where settle waits for it. If the save fails the legacy file remains and can be
// read and migrated again at a later load.
void RoutingRulesService::migrateInBackground(RoutingRules rules)
{
    auto job = [](RoutingRulesService* self, RoutingRules set) -> QCoro::Task<void> {
        try {
            co_await self->save(std::move(set));
        } catch (const std::exception& e) {
            logLine("legacy-JSON migration save failed: " + errorText(e));
        }
    };
    m_shared->background.append(SharedTask<void>::start(job(this, std::move(rules))));
}

QCoro::Task<void> RoutingRulesService::save(RoutingRules rules)
{
    std::shared_ptr<Shared> shared = m_shared;
    // A loop and not a single test: when several saves wait for the same one, the first to resume
    // starts its own, and the others must then wait for that.
    while (shared->save && !shared->save->isDone()) {
        std::shared_ptr<SharedTask<void>> previous = shared->save;
        // An earlier save's failure belongs to its own caller and must not stop this one.
        try {
            co_await previous->wait();
        } catch (...) {
        }
    }
    std::shared_ptr<SharedTask<void>> mine = SharedTask<void>::start(writeCache(std::move(rules)));
    // Stored with no wait since the loop ended, so two saves cannot both find the place free.
    shared->save = mine;
    try {
        co_await mine->wait();
    } catch (...) {
        // The place is cleared only while it still holds this save; a later one may have taken it
        // already.
        if (shared->save == mine)
            shared->save.reset();
        throw;
    }
    if (shared->save == mine)
        shared->save.reset();
}

QCoro::Task<void> RoutingRulesService::clearCache()
{
    // Raised before anything waits, so a load or refresh still running sees the change when it
    // resumes.
    ++m_generation;
    m_current.reset();
    m_loaded = false;
    // The failure memory goes too, so the next refresh may download at once even from a URL that
    // has just failed.
    m_failedUrl.reset();
    m_failedDigest.reset();
    m_failedAtMs = 0;
    // Work still running keeps its old shared state; the next caller starts afresh.
    std::shared_ptr<Shared> old = m_shared;
    // Replaced before the wait below, so callers arriving in the meantime do not join tasks of the
    // cleared state.
    m_shared = std::make_shared<Shared>();
    // A save already writing would put its file back after the removal: wait for it first.
    while (old->save && !old->save->isDone()) {
        std::shared_ptr<SharedTask<void>> running = old->save;
        try {
            co_await running->wait();
        } catch (...) {
        }
    }
    QStringList paths;
    // Both files go: with only the binary one removed, the next load would bring the legacy set
    // back.
    paths << binaryCachePath() << legacyCachePath();
    for (const QString& path : std::as_const(paths)) {
        // A failed removal is logged and the loop goes on, so one locked file does not keep the
        // other.
        if (QFile::exists(path) && !QFile::remove(path))
            logLine("cache clear could not remove " + QFileInfo(path).fileName());
    }
    logLine(QStringLiteral("cache cleared"));
}

QCoro::Task<void> RoutingRulesService::writeCache(RoutingRules rules)
{
    const QString target = binaryCachePath();
    // Encoding and writing both run on the worker. The returned text is empty on success, and an
    // airport id too long for the format also arrives here as a text.
    auto job = [rules = std::move(rules), target]() -> QString {
        try {
            const QByteArray bytes = rules.toBinary();
            QString why;
            // Written beside the target and moved over it in one step: a reader sees the old set or the new one.
            if (!AtomicFile::write(target, bytes, &why))
                return why.isEmpty() ? QStringLiteral("write failed") : why;
            return {};
        } catch (const std::exception& e) {
            return errorText(e);
        }
    };
    const QString failure = co_await runInWorker(std::move(job));
    if (!failure.isEmpty()) {
        logLine("cache save failed: " + failure);
        // Thrown as well as logged, so that whoever waits on save learns that nothing new reached
        // the disk.
        throw GeneralError(failure);
    }
    // Reached only after a successful write, so the legacy file is not deleted before its
    // replacement exists.
    const QString legacy = legacyCachePath();
    if (QFile::exists(legacy))
        QFile::remove(legacy);
}
