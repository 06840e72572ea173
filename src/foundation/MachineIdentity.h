#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <QCoroTask>

// Gathers the parts of the machine-identity password that the secure store's keys are derived from:
// the firmware's system UUID (SMBIOS type 1), the host name, the platform's name, optionally the
// operating-system version, and the user-profile folder. The password is never stored or logged.
//
// Every input is replaceable so tests control the identity; the SMBIOS reader answers the table in
// the form of the Windows 'RSMB' firmware table (8-byte header, then the structures), which is what
// kernel32 gives on Windows and what the sysfs reader builds elsewhere, so one parser reads both.
class MachineIdentity {
public:
    struct Inputs {
        std::function<std::optional<QByteArray>()> readSmbiosTable;  // runs on a worker thread
        std::function<QString()> hostName;
        std::function<QString()> platformName;
        std::function<QString()> osVersion;
        std::function<QString()> profileFolder;  // USERPROFILE, else HOME
    };

    // The parts collected once, with how the UUID read ended. An input that fails ends the
    // collection: it and the later parts stay absent.
    struct Parts {
        QString uuid;            // empty when there is none (or it did not arrive in time)
        bool uuidLate = false;   // the read was still running when the wait ended
        std::optional<QString> host;
        std::optional<QString> platform;
        std::optional<QString> osVersion;
        std::optional<QString> profile;
    };

    MachineIdentity();                        // this platform's inputs
    explicit MachineIdentity(Inputs inputs);  // tests
    static MachineIdentity& instance();

    static Inputs platformInputs();

    // The separator between the parts; fixed for the life of an installation.
    static constexpr QChar kSeparator = QChar('|');
    // How long the password waits for the UUID read (scaled by Timing).
    static constexpr int kUuidWaitMs = 3000;

    // The parts of the password that are present, in order.
    QCoro::Task<QStringList> password(bool withOsVersion);
    // All parts, waiting for the UUID at most kUuidWaitMs.
    QCoro::Task<Parts> collect();
    // The UUID once its read has finished (empty when there is none); none when it is still running
    // after limitMs (scaled).
    QCoro::Task<std::optional<QString>> uuidEventually(int limitMs = 10'000);

    static QStringList compose(const Parts& parts, bool withOsVersion, bool withUuid);
    static QString join(const QStringList& parts) { return parts.join(kSeparator); }

    // The UUID text, or the empty text when there is none or anything fails (blocking).
    QString systemUuidOrEmpty();
    std::optional<QString> readSystemUuid();

    static std::optional<QString> smbiosFindSystemUuid(const QByteArray& table);
    static std::optional<QString> smbiosFormatUuid(const QByteArray& table, qsizetype offset);

    // Linux: the structure stream of /sys/firmware/dmi/tables/DMI behind a synthetic 8-byte header.
    static std::optional<QByteArray> readLinuxSmbiosTable(const QString& path = QStringLiteral("/sys/firmware/dmi/tables/DMI"));

    // Windows: kernel32's GetSystemFirmwareTable(provider, id, buffer, size), answering the bytes it
    // wrote or needs (0 on failure). Bound by name at run time; an empty function where kernel32 is absent.
    using FirmwareTableCall = std::function<quint32(quint32 provider, quint32 tableId, void* buffer, quint32 size)>;
    static FirmwareTableCall kernel32FirmwareTableCall();
    static constexpr quint32 kRawSmbiosProvider = 0x52534D42;  // 'RSMB'
    // The raw SMBIOS table through call ('RSMB': the same 8-byte header and structures the parser
    // reads), none when the call is missing or fails.
    static std::optional<QByteArray> readWindowsSmbiosTable(const FirmwareTableCall& call);

private:
    QFuture<QString> uuidRead();

    Inputs m_inputs;
    std::optional<QFuture<QString>> m_uuidRead;
};
