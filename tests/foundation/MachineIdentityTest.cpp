#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "SecureStoreFixture.h"
#include "common/TestSupport.h"
#include "foundation/MachineIdentity.h"

TEST(MachineIdentity, FindsTheSystemUuidInSmbiosTables)
{
    const QByteArray uuid = sampleUuidBytes();
    QByteArray endsEarly(8, '\0');
    endsEarly += QByteArray("\x00\x05\x00\x00\x00\0\0", 7) + QByteArray("\x7f\x04\x00\x00\0\0", 6)
                 + smbiosTableWithUuid(uuid).mid(8);
    QByteArray badLength = smbiosTableWithUuid(uuid);
    badLength[9] = 3;  // the type-0 structure claims a length below 4

    struct Case {
        const char* what;
        QByteArray table;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"type 1 after a type 0 with strings", smbiosTableWithUuid(uuid), sampleUuidText()},
        {"type 1 of length 25 (the minimum)", smbiosTableWithUuid(uuid, 25), sampleUuidText()},
        {"type 1 of length 24 has no UUID", smbiosTableWithUuid(uuid, 24), std::nullopt},
        {"sixteen 0xFF bytes", smbiosTableWithUuid(QByteArray(16, '\xFF')), std::nullopt},
        {"sixteen zero bytes", smbiosTableWithUuid(QByteArray(16, '\0')), std::nullopt},
        {"end of table before type 1", endsEarly, std::nullopt},
        {"structure length below 4", badLength, std::nullopt},
        {"fewer than 12 bytes", QByteArray(11, '\0'), std::nullopt},
        {"truncated inside the type-1 structure", smbiosTableWithUuid(uuid).left(8 + 24 + 8 + 20), std::nullopt},
        {"strings never terminated", QByteArray(8, '\0') + QByteArray("\x00\x05\x00\x00\x00" "abcdef", 11), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MachineIdentity::smbiosFindSystemUuid(c.table), c.expected);
    }
}

TEST(MachineIdentity, LinuxFirmwareTableIsReadBehindAHeader)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("DMI");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(smbiosTableWithUuid(sampleUuidBytes()).mid(8));  // the kernel's file has no header
    f.close();
    const auto table = MachineIdentity::readLinuxSmbiosTable(path);
    ASSERT_TRUE(table);
    EXPECT_EQ(MachineIdentity::smbiosFindSystemUuid(*table), sampleUuidText());
    EXPECT_EQ(MachineIdentity::readLinuxSmbiosTable(dir.filePath("absent")), std::nullopt);
}

TEST(MachineIdentity, PasswordPartsInOrder)
{
    FakeIdentity id;
    MachineIdentity identity(id.inputs());
    EXPECT_EQ(runTask(identity.password(false)),
              (QStringList{sampleUuidText(), "test-host", "linux", "/home/tester"}));
    EXPECT_EQ(runTask(identity.password(true)),
              (QStringList{sampleUuidText(), "test-host", "linux", "Linux 6.1 test", "/home/tester"}));

    FakeIdentity bare;
    bare.hasUuid->store(false);
    bare.profile = "";
    MachineIdentity noUuid(bare.inputs());
    EXPECT_EQ(runTask(noUuid.password(false)), (QStringList{"test-host", "linux"}));
}

TEST(MachineIdentity, AFailingInputEndsTheCollection)
{
    FakeIdentity id;
    auto in = id.inputs();
    in.osVersion = []() -> QString { throw std::runtime_error("no version"); };
    MachineIdentity identity(in);
    EXPECT_EQ(runTask(identity.password(true)), (QStringList{sampleUuidText(), "test-host", "linux"}));
}

TEST(MachineIdentity, ALateUuidIsLeftOutButRememberedOnceItArrives)
{
    TimeScale fast(0.01);
    FakeIdentity slow;
    slow.uuidReleased->store(false);
    MachineIdentity identity(slow.inputs());
    const auto parts = runTask(identity.collect());
    EXPECT_TRUE(parts.uuidLate);
    EXPECT_EQ(MachineIdentity::compose(parts, false, true), (QStringList{"test-host", "linux", "/home/tester"}));
    slow.uuidReleased->store(true);
    EXPECT_EQ(runTask(identity.uuidEventually()), sampleUuidText());
    EXPECT_EQ(runTask(identity.password(false)).value(0), sampleUuidText());
}

TEST(MachineIdentity, ProfileFolderComesFromUserProfileElseHome)
{
    const QByteArray savedProfile = qgetenv("USERPROFILE"), savedHome = qgetenv("HOME");
    const bool hadProfile = qEnvironmentVariableIsSet("USERPROFILE");
    const auto profile = MachineIdentity::platformInputs().profileFolder;

    qunsetenv("USERPROFILE");
    qputenv("HOME", "/home/someone");
    EXPECT_EQ(profile(), "/home/someone");
    qputenv("HOME", "");
    EXPECT_EQ(profile(), "");
    qputenv("USERPROFILE", "C:\\Users\\someone");
    EXPECT_EQ(profile(), "C:\\Users\\someone");

    FakeIdentity id;
    auto in = id.inputs();
    in.profileFolder = [] { return QString(); };
    MachineIdentity identity(in);
    EXPECT_EQ(runTask(identity.password(false)).size(), 3) << "an empty profile is left out";

    if (hadProfile)
        qputenv("USERPROFILE", savedProfile);
    else
        qunsetenv("USERPROFILE");
    qputenv("HOME", savedHome);
}

namespace {
// kernel32's firmware-table call as a test controls it: answers the table (or its size), counts calls.
struct FakeFirmware {
    QByteArray table;
    QByteArray grownTo;  // when set, the table changes to this after the size was asked
    bool failFill = false;
    int calls = 0;
    quint32 lastProvider = 0;

    MachineIdentity::FirmwareTableCall call()
    {
        return [this](quint32 provider, quint32 id, void* buffer, quint32 size) -> quint32 {
            ++calls;
            lastProvider = provider;
            if (id != 0)
                return 0;
            if (buffer && !grownTo.isEmpty() && calls == 2)
                table = grownTo;
            if (!buffer || size < quint32(table.size()))
                return quint32(table.size());
            if (failFill)
                return 0;
            memcpy(buffer, table.constData(), size_t(table.size()));
            return quint32(table.size());
        };
    }
};

QByteArray withHeaderLength(QByteArray table)
{
    const quint32 length = quint32(table.size() - 8);
    for (int i = 0; i < 4; ++i)
        table[4 + i] = char((length >> (8 * i)) & 0xFF);
    return table;
}
}  // namespace

TEST(MachineIdentity, WindowsFirmwareTableFeedsTheSameParser)
{
    const QByteArray table = withHeaderLength(smbiosTableWithUuid(sampleUuidBytes()));
    FakeFirmware plain{table};
    const auto read = MachineIdentity::readWindowsSmbiosTable(plain.call());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, table);
    EXPECT_EQ(plain.calls, 2);
    EXPECT_EQ(plain.lastProvider, 0x52534D42u);
    EXPECT_EQ(MachineIdentity::smbiosFindSystemUuid(*read), sampleUuidText());

    // Bytes past the header's length are not part of the table.
    FakeFirmware padded{table + QByteArray(5, '\x7f')};
    EXPECT_EQ(MachineIdentity::readWindowsSmbiosTable(padded.call()), table);

    // The table grew between the size query and the read: asked once more with the new size.
    FakeFirmware growing{table.left(12)};
    growing.grownTo = table;
    EXPECT_EQ(MachineIdentity::readWindowsSmbiosTable(growing.call()), table);
    EXPECT_EQ(growing.calls, 3);

    FakeFirmware failing{table};
    failing.failFill = true;
    EXPECT_EQ(MachineIdentity::readWindowsSmbiosTable(failing.call()), std::nullopt);
    FakeFirmware empty{QByteArray()};
    EXPECT_EQ(MachineIdentity::readWindowsSmbiosTable(empty.call()), std::nullopt);
    FakeFirmware tiny{QByteArray(4, '\0')};
    EXPECT_EQ(MachineIdentity::readWindowsSmbiosTable(tiny.call()), std::nullopt);
    EXPECT_EQ(MachineIdentity::readWindowsSmbiosTable({}), std::nullopt);
}

TEST(MachineIdentity, Kernel32IsBoundByNameAndAbsentHere)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "kernel32 exists on Windows";
#else
    EXPECT_FALSE(MachineIdentity::kernel32FirmwareTableCall());
#endif
}
