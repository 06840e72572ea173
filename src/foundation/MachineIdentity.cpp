/*
 * Collects the facts that identify this machine and puts them in a fixed order as the parts of a
 * password. The firmware table is read on a worker, parsed there into a UUID, and remembered as a
 * future that collect() and uuidEventually() both wait on, each with its own limit. collect() then
 * adds the host, platform, version and profile, and compose() picks the parts to use. Since keys
 * depend on the result, a change in order, format or omission rules gives a different password on
 * the same machine.
 */
#include "foundation/MachineIdentity.h"

#include <chrono>

#include <QFile>
#include <QFutureWatcher>
#include <QLibrary>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroSignal>

#include "foundation/Clock.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SignalWait.h"
#include "foundation/Worker.h"

MachineIdentity::MachineIdentity() : MachineIdentity(platformInputs()) {}

MachineIdentity::MachineIdentity(Inputs inputs) : m_inputs(std::move(inputs)) {}

MachineIdentity& MachineIdentity::instance() { return ServiceSlot<MachineIdentity>::get(); }

MachineIdentity::Inputs MachineIdentity::platformInputs()
{
    Inputs in;
#if defined(Q_OS_WIN)
    // kernel32 is looked up inside the lambda, so it is loaded when the table is read and not when
    // the inputs are built.
    in.readSmbiosTable = [] { return readWindowsSmbiosTable(kernel32FirmwareTableCall()); };
#else
    in.readSmbiosTable = [] { return readLinuxSmbiosTable(); };
#endif
    in.hostName = [] { return QSysInfo::machineHostName(); };
    in.platformName = [] {
#if defined(Q_OS_WIN)
        return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
        return QStringLiteral("macos");
#else
        return QStringLiteral("linux");
#endif
    };
    in.osVersion = [] { return QSysInfo::kernelType() + ' ' + QSysInfo::kernelVersion(); };
    in.profileFolder = [] {
        // A USERPROFILE that is set but empty still wins over HOME; compose() then leaves the
        // profile out.
        return qEnvironmentVariableIsSet("USERPROFILE") ? qEnvironmentVariable("USERPROFILE") : qEnvironmentVariable("HOME");
    };
    return in;
}

std::optional<QByteArray> MachineIdentity::readLinuxSmbiosTable(const QString& path)
{
    // The kernel exposes the bare structure stream (usually readable by root only); the Windows form
    // that the parser expects carries an 8-byte header in front of it.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray structures = f.readAll();
    if (structures.isEmpty())
        return std::nullopt;
    // Only bytes 4 to 7 are filled, with the length in little-endian order: 0x1234 becomes 34 12
    // 00 00. The parser starts at byte 8 and does not look at the first four.
    QByteArray table(8, '\0');
    const quint32 len = quint32(structures.size());
    for (int i = 0; i < 4; ++i)
        table[4 + i] = char((len >> (8 * i)) & 0xFF);
    return table + structures;
}

// The 32-bit Windows API uses the __stdcall convention, and a call through a plain function
// pointer there would unbalance the stack.
MachineIdentity::FirmwareTableCall MachineIdentity::kernel32FirmwareTableCall()
{
#if defined(_WIN32) && !defined(_WIN64)
    using Fn = quint32(__stdcall*)(quint32, quint32, void*, quint32);
#else
    using Fn = quint32 (*)(quint32, quint32, void*, quint32);
#endif
    // Loaded once and never unloaded: the pointer must stay valid for every later read.
    static const Fn function = [] {
        static QLibrary kernel32(QStringLiteral("kernel32"));
        return kernel32.load() ? reinterpret_cast<Fn>(kernel32.resolve("GetSystemFirmwareTable")) : Fn(nullptr);
    }();
    if (!function)
        return {};
    return [](quint32 provider, quint32 tableId, void* buffer, quint32 size) { return function(provider, tableId, buffer, size); };
}

std::optional<QByteArray> MachineIdentity::readWindowsSmbiosTable(const FirmwareTableCall& call)
{
    if (!call)
        return std::nullopt;
    // The first call asks for the size; the table may grow in between, so a short buffer is tried once more.
    quint32 needed = call(kRawSmbiosProvider, 0, nullptr, 0);
    // If the first call answers 3000 and the second 3200, the buffer is made again with 3200
    // bytes; a table that has grown once more after that gives none. A first answer of 0 skips the
    // loop.
    for (int attempt = 0; attempt < 2 && needed > 0; ++attempt) {
        QByteArray table(qsizetype(needed), '\0');
        const quint32 written = call(kRawSmbiosProvider, 0, table.data(), needed);
        if (written == 0)
            return std::nullopt;
        if (written > needed) {
            needed = written;
            continue;
        }
        table.truncate(written);
        if (table.size() < 8)
            return std::nullopt;
        // The header's length counts the structures; anything after them is not part of the table.
        const auto* header = reinterpret_cast<const unsigned char*>(table.constData());
        const quint32 length = quint32(header[4]) | quint32(header[5]) << 8 | quint32(header[6]) << 16 | quint32(header[7]) << 24;
        // With 3000 bytes and a header length of 2900, 2908 bytes stay. A length larger than the
        // data is left alone, because the parser goes by the size of the array.
        if (length < quint32(table.size() - 8))
            table.truncate(8 + qsizetype(length));
        return table;
    }
    return std::nullopt;
}

// The first three fields are stored little-endian, so their bytes are reversed: 00 11 22 33 44 55
// 66 77 88 99 AA BB CC DD EE FF gives 33221100-5544-7766-8899-AABBCCDDEEFF.
std::optional<QString> MachineIdentity::smbiosFormatUuid(const QByteArray& table, qsizetype offset)
{
    if (offset < 0 || table.size() - offset < 16)
        return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(table.constData()) + offset;
    bool allZero = true, allFF = true;
    for (int i = 0; i < 16; ++i) {
        allZero = allZero && b[i] == 0x00;
        allFF = allFF && b[i] == 0xFF;
    }
    // SMBIOS uses these two patterns for a UUID that is absent or not set; accepting them would
    // give many machines the same identity.
    if (allZero || allFF)
        return std::nullopt;
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    QString out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += QStringLiteral("%1").arg(uint(b[order[i]]), 2, 16, QChar('0')).toUpper();
    }
    return out;
}

// Walks the structures from byte 8. Each has a formatted area, whose second byte is its length,
// followed by strings that end with two zero bytes.
std::optional<QString> MachineIdentity::smbiosFindSystemUuid(const QByteArray& table)
{
    const qsizetype size = table.size();
    if (size < 12)
        return std::nullopt;
    const auto* t = reinterpret_cast<const unsigned char*>(table.constData());
    qsizetype pos = 8;
    while (pos + 4 <= size) {
        const int type = t[pos];
        const qsizetype length = t[pos + 1];
        // Type 127 marks the end of the table. A length below 4 cannot hold the structure's own
        // header, and one past the end would lead to reads outside the array.
        if (type == 127 || length < 4 || pos + length > size)
            return std::nullopt;
        // The UUID takes bytes 8 to 23 of the structure; a shorter type 1 is passed over. The
        // first one long enough decides, even when its UUID turns out to be unset.
        if (type == 1 && length >= 25)
            return smbiosFormatUuid(table, pos + 8);
        qsizetype j = pos + length;
        if (j + 1 >= size) {
            pos = pos + length + 2;
            continue;
        }
        // A structure at 8 with length 27 has its strings at 35. For "A" and two zeros the pair is
        // found at 36, so the next structure starts at 38; without strings the pair is at 35 and
        // the next starts at 37.
        while (j + 1 < size && !(t[j] == 0 && t[j + 1] == 0))
            ++j;
        pos = (j + 1 < size) ? j + 2 : j;
    }
    return std::nullopt;
}

// Reads the table anew on the calling thread and neither uses nor fills the remembered future.
std::optional<QString> MachineIdentity::readSystemUuid()
{
    try {
        if (!m_inputs.readSmbiosTable)
            return std::nullopt;
        const auto table = m_inputs.readSmbiosTable();
        if (!table)
            return std::nullopt;
        return smbiosFindSystemUuid(*table);
    } catch (...) {
        return std::nullopt;
    }
}

QString MachineIdentity::systemUuidOrEmpty() { return readSystemUuid().value_or(QString()); }

QFuture<QString> MachineIdentity::uuidRead()
{
    // One read per process: a read that finishes after the password's wait is still remembered, so a
    // later key derivation (or the secure store's fallback) can use it.
    if (!m_uuidRead) {
        // Copied so that the worker does not touch this object, which may be gone before the read
        // ends. Failures become an empty text, so result() does not throw for them.
        auto reader = m_inputs.readSmbiosTable;
        m_uuidRead = QtConcurrent::run(&workerPool(), [reader]() -> QString {
            try {
                if (!reader)
                    return {};
                const auto table = reader();
                return table ? smbiosFindSystemUuid(*table).value_or(QString()) : QString();
            } catch (...) {
                return {};
            }
        });
    }
    return *m_uuidRead;
}

namespace {
QCoro::Task<bool> waitFinished(QFuture<QString> future, std::chrono::milliseconds limit)
{
    if (future.isFinished())
        co_return true;
    QFutureWatcher<QString> watcher;
    watcher.setFuture(future);
    // The read may have ended while the watcher was being set up; then there is no need to
    // suspend.
    if (future.isFinished())
        co_return true;
    co_await signalWithin(&watcher, &QFutureWatcherBase::finished, limit);
    // The future itself is asked, so a read that ends just as the limit passes still counts.
    co_return future.isFinished();
}
}  // namespace

QCoro::Task<MachineIdentity::Parts> MachineIdentity::collect()
{
    Parts parts;
    QFuture<QString> read = uuidRead();
    const bool arrived = co_await waitFinished(read, Timing::scaled(std::chrono::milliseconds(kUuidWaitMs)));
    parts.uuidLate = !arrived;
    // result() blocks on an unfinished future, so it is called only after the wait has succeeded.
    if (arrived)
        parts.uuid = read.result();
    // An input without a function gives an empty text that counts as present; only an exception
    // leaves a part absent.
    auto take = [](const std::function<QString()>& fn) { return fn ? fn() : QString(); };
    try {
        parts.host = take(m_inputs.hostName);
        parts.platform = take(m_inputs.platformName);
        parts.osVersion = take(m_inputs.osVersion);
        parts.profile = take(m_inputs.profileFolder);
    } catch (...) {
        // The parts gathered so far stand.
    }
    co_return parts;
}

QCoro::Task<std::optional<QString>> MachineIdentity::uuidEventually(int limitMs)
{
    QFuture<QString> read = uuidRead();
    if (!co_await waitFinished(read, Timing::scaled(std::chrono::milliseconds(limitMs))))
        co_return std::nullopt;
    // An empty text means the read ended without a UUID, while none means it is still running and
    // may be asked for again.
    co_return read.result();
}

// The first absent part ends the list, even a version that was not asked for: without osVersion
// the profile is left out too. With all parts present and withOsVersion false, the list is UUID,
// host, platform, profile.
QStringList MachineIdentity::compose(const Parts& parts, bool withOsVersion, bool withUuid)
{
    QStringList out;
    if (withUuid && !parts.uuid.isEmpty())
        out << parts.uuid;
    if (!parts.host)
        return out;
    out << *parts.host;
    if (!parts.platform)
        return out;
    out << *parts.platform;
    if (!parts.osVersion)
        return out;
    if (withOsVersion)
        out << *parts.osVersion;
    if (parts.profile && !parts.profile->isEmpty())
        out << *parts.profile;
    return out;
}

QCoro::Task<QStringList> MachineIdentity::password(bool withOsVersion)
{
    const Parts parts = co_await collect();
    // A UUID that came too late is empty here and left out, so a later call can return a longer
    // list.
    co_return compose(parts, withOsVersion, true);
}
