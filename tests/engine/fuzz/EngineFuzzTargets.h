#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include "engine/CoredBinding.h"
#include "engine/CoredClient.h"
#include "engine/RustCore.h"
#include "engine/TrafficSnapshot.h"
#include "foundation/Errors.h"
#include "foundation/Json.h"

// One input of each engine fuzz target; the fuzzers call them and engine_tests replays their corpora
// through them.
namespace engineFuzzing {

// The core daemon's traffic counters, as the polled reply's body and as a WebSocket frame (a text frame, or
// a binary one that must be UTF-8): read into counters or refused with the named error.
inline void trafficFrames(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto read = [](const QString& text) {
        try {
            const TrafficSnapshot snapshot = TrafficSnapshot::fromText(text);
            for (const auto& [tag, traffic] : snapshot.perTag)
                (void)tag, (void)traffic;
        } catch (const AppError&) {
        }
    };
    read(QString::fromUtf8(bytes));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString binary = utf8.decode(bytes);
    if (!utf8.hasError())
        read(binary);
}

// The core as its capability report describes it: the bytes are the report.
class ReportingBinding : public CoredBinding {
public:
    explicit ReportingBinding(std::optional<Json> report) : m_report(std::move(report)) {}
    bool hasEmbeddedCored() override { return true; }
    std::optional<Json> queryCapabilities() override { return m_report; }
    int coredListeningPort() override { return -1; }
    int coredStart() override { return -1; }
    int coredStop() override { return 0; }
    std::optional<QString> lastError() override { return std::nullopt; }

private:
    std::optional<Json> m_report;
};

// The core's capability and runtime-status reports (JSON objects from the core's text): whatever they hold,
// the daemon client decides whether the embedded daemon is there, and a failure message is made from the
// status; neither throws.
inline void coreReports(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<Json> report = json::parse(text);
    if (report && !report->is_object())
        report.reset();  // the binding hands over objects only
    ReportingBinding binding(report);
    CoredClient client(&binding, QStringLiteral("fuzz-secret"));
    const bool supported = client.isEmbeddedSupported();
    const std::optional<CoredFailure> failure = client.start();
    if (!supported && (!failure || failure->kind() != CoredFailure::Kind::capabilityMissing))
        std::abort();
    (void)RustCore::failureMessage(QStringLiteral("core start failed"), QStringLiteral("fallback"), report);
    if (report) {
        for (const auto& [key, value] : report->items()) {
            (void)RustCore::reportText(value);
            (void)RustCore::reportInteger(value);
        }
    }
}

}  // namespace engineFuzzing
