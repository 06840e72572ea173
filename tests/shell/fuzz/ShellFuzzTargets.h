#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QString>

#include "foundation/Errors.h"
#include "foundation/Json.h"
#include "shell/window/Notice.h"
#include "shell/window/PendingTunRestore.h"
#include "shell/window/Plan.h"
#include "subscription/ServerNode.h"

// One input of each shell fuzz target; the fuzzers call them and shell_tests replays their corpora
// through them.
namespace shellFuzzing {

inline Json jsonOf(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<Json> parsed = json::parse(text))
        return std::move(*parsed);
    return Json(QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString());
}

// The plan list's and the notice list's items: read, each the whole way and the reduced way, or refused with
// a named error.
inline void planAndNotice(const uint8_t* data, size_t size)
{
    const Json value = jsonOf(data, size);
    const auto named = [](auto&& read) {
        try {
            read();
        } catch (const AppError&) {
        }
    };
    named([&] { (void)Plan::fromJson(value); });
    named([&] { (void)Plan::fromJsonReduced(value); });
    named([&] { (void)Notice::fromJson(value); });
    if (value.is_array())
        for (const Json& item : value) {
            named([&] { (void)Plan::fromJson(item); });
            named([&] { (void)Notice::fromJson(item); });
        }
}

// The pending-TUN record as stored: accepted or not, and an accepted one is read for its modes and node
// against a small list, without throwing.
inline void pendingTunRecord(const uint8_t* data, size_t size)
{
    const QString stored = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qint64 now = 1'765'000'000'000;
    QString reason;
    const std::optional<Json> record = PendingTunRestore::accept(stored, now, QStringLiteral("AIRPORT_7B3D90A4E615"), &reason);
    if (!record)
        return;
    if (!record->is_object())
        std::abort();
    (void)PendingTunRestore::routeMode(*record);
    (void)PendingTunRestore::tunnelMode(*record);
    ServerNode a;
    a.name = QStringLiteral("Tokyo");
    a.address = QStringLiteral("127.0.0.1");
    a.port = 443;
    a.protocol = QStringLiteral("trojan");
    ServerNode b = a;
    b.name = QStringLiteral("Osaka");
    b.port = 8443;
    const QList<ServerNode> nodes{a, b};
    if (const std::optional<ServerNode> found = PendingTunRestore::findNode(*record, nodes))
        if (found->name != a.name && found->name != b.name)
            std::abort();  // only a node of the list is found
}

}  // namespace shellFuzzing
