#include <functional>

#include <QFile>

#include <gtest/gtest.h>

#include "WinRegistryStandin.h"
#include "common/TestSupport.h"
#include "engine/CommandRunner.h"
#include "engine/SystemProxySwitch.h"

namespace {
// The commands use the short root name, while the expected answers spell it out as
// HKEY_CURRENT_USER, so the tests also cover that expansion.
const QString kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

TEST(WinRegistryStandin, AnswersRegLikeTheRealTool)
{
    TempAppRoot root;
    auto add = WinRegistryStandin::answer("reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0x1", "/f"});
    ASSERT_TRUE(add);
    EXPECT_EQ(add->exitCode, 0);
    auto query = WinRegistryStandin::answer("reg", {"query", kKey, "/v", "ProxyEnable"});
    ASSERT_TRUE(query);
    EXPECT_EQ(query->exitCode, 0);
    EXPECT_EQ(query->standardOutput,
              QByteArray("\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
                         "    ProxyEnable    REG_DWORD    0x1\r\n\r\n"));
    WinRegistryStandin::answer("reg", {"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:21081", "/f"});
    // The query asks in lower case and the answer shows the name as it was added: value names
    // match without regard to case but keep their spelling.
    EXPECT_TRUE(WinRegistryStandin::answer("reg", {"query", kKey, "/v", "proxyserver"})->standardOutput.contains("    ProxyServer    REG_SZ    127.0.0.1:21081\r\n"));

    const auto removed = WinRegistryStandin::answer("reg", {"delete", kKey, "/v", "ProxyEnable", "/f"});
    EXPECT_EQ(removed->exitCode, 0);
    // Once the value is gone, a query and a second delete must fail alike: exit code 1, nothing on
    // standard output and the message on standard error.
    for (const auto& missing : {WinRegistryStandin::answer("reg", {"query", kKey, "/v", "ProxyEnable"}),
                                WinRegistryStandin::answer("reg", {"delete", kKey, "/v", "ProxyEnable", "/f"})}) {
        EXPECT_EQ(missing->exitCode, 1);
        EXPECT_TRUE(missing->standardOutput.isEmpty());
        EXPECT_EQ(missing->standardError, QByteArray("ERROR: The system was unable to find the specified registry key or value.\r\n"));
    }
    // The registry lives in a file in the support folder, so a second process sees the same values.
    EXPECT_TRUE(QFile::exists(root.file("support/winsys_registry.json")) || QFile::exists(WinRegistryStandin::filePath()));
}

TEST(WinRegistryStandin, LeavesOtherCommandsToTheRealPrograms)
{
    TempAppRoot root;
    EXPECT_FALSE(WinRegistryStandin::answer("powershell", {"-Command", "(Get-AuthenticodeSignature 'x').Status"}));
    EXPECT_FALSE(WinRegistryStandin::answer("/bin/echo", {"hi"}));
    // The program name alone does not decide: powershell was declined above, but a script with the
    // proxy refresh call in its text gets an answer.
    const auto script = WinRegistryStandin::answer("powershell", {"-NoProfile", "-Command", "... [WinInetProxyRefresh]::InternetSetOptionW ..."});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->exitCode, 0);
    // "zz" is not a number, so the REG_DWORD add is handled but refused with exit code 1.
    EXPECT_EQ(WinRegistryStandin::answer("reg", {"add", kKey, "/v", "AutoDetect", "/t", "REG_DWORD", "/d", "zz", "/f"})->exitCode, 1);
}

TEST(WinRegistryStandin, ListsTheKeyAndSpeaksChineseWhenSwitched)
{
    TempAppRoot root;
    WinRegistryStandin::answer("reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
    const auto listing = WinRegistryStandin::answer("reg", {"query", kKey});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->exitCode, 0);
    EXPECT_TRUE(listing->standardOutput.startsWith("\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
                                                   "    ProxyEnable    REG_DWORD    0x0\r\n\r\n"));
    // A query without /v lists the key's values first and then names its subkeys, so the output
    // goes on after the block checked above.
    EXPECT_TRUE(listing->standardOutput.contains("\\Internet Settings\\Connections\r\n"));

    WinRegistryStandin::setLanguage(WinRegistryStandin::Language::chinese);
    // AutoConfigURL was not added in this test, so this query yields the error text, while the add
    // below yields the success text.
    const auto missing = WinRegistryStandin::answer("reg", {"query", kKey, "/v", "AutoConfigURL"});
    const auto added = WinRegistryStandin::answer("reg", {"add", kKey, "/v", "AutoDetect", "/t", "REG_DWORD", "/d", "0", "/f"});
    // The language is shared static state. It is put back before the checks, and with no language
    // set english is reported again.
    WinRegistryStandin::setLanguage(std::nullopt);
    EXPECT_EQ(missing->exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(missing->standardError), QStringLiteral("错误: 系统找不到指定的注册表项或值。\r\n"));
    EXPECT_EQ(added->exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(added->standardOutput), QStringLiteral("操作成功完成。\r\n\r\n"));
    EXPECT_EQ(WinRegistryStandin::language(), WinRegistryStandin::Language::english);
}

// The contract the engine relies on, held by the emulated registry on each path the engine's tests reach it
// (the stand-in itself and the command runner in front of it): a value written by one `reg import` of the
// engine's entries reads back exactly as the same value written by `reg add`, in the key's listing and through
// the engine's own reader; a deletion removes the value; the import answers as reg import does.
TEST(WinRegistryStandinContract, AnImportOfTheEnginesEntriesEqualsTheSameValuesAdded)
{
    struct Row {
        const char* name;
        QString type;
        QString data;  // as reg add takes it
        RegistryValueRecord read;  // what the engine reads back
    };
    // The rows hold the forms that are easily damaged on the way through a .reg file. 4294967295
    // is the largest DWORD and reads back as 0xffffffff, quotes and backslashes need escaping in
    // the file, the double space must survive, and an empty string must stay a present value.
    const std::vector<Row> rows = {
        {"ProxyEnable", "REG_DWORD", "1", RegistryValueRecord::value("REG_DWORD", "0x1")},
        {"AutoDetect", "REG_DWORD", "4294967295", RegistryValueRecord::value("REG_DWORD", "0xffffffff")},
        {"ProxyServer", "REG_SZ", "10.0.0.1:8080", RegistryValueRecord::value("REG_SZ", "10.0.0.1:8080")},
        {"ProxyOverride", "REG_SZ", "corp\\local;\"quoted\";<local>", RegistryValueRecord::value("REG_SZ", "corp\\local;\"quoted\";<local>")},
        {"AutoConfigURL", "REG_SZ", "http://wpad/a  b.pac", RegistryValueRecord::value("REG_SZ", "http://wpad/a  b.pac")},
        {"ProxyOverride", "REG_SZ", "", RegistryValueRecord::value("REG_SZ", "")},
    };
    struct Path {
        const char* name;
        std::function<WinRegistryStandin::Reply(const QStringList&)> reg;
    };
    const std::vector<Path> paths = {
        {"stand-in", [](const QStringList& a) { return *WinRegistryStandin::answer("reg", a); }},
        {"command runner", [](const QStringList& a) {
             const CommandResult r = runTask(CommandRunner::instance().run("reg", a));
             return WinRegistryStandin::Reply{r.exitCode, r.standardOutput, r.standardError};
         }},
    };
    TempAppRoot root;
    SystemProxySwitch proxy;
    for (const Path& path : paths) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(path.name) + " " + row.name + "=" + row.data.toStdString());
            // Rows share one registry, and ProxyOverride occurs twice, so it is emptied before
            // each add to keep earlier values out of the listing.
            WinRegistryStandin::setInternetSettings(Json::object());
            const auto added = path.reg({"add", kKey, "/v", row.name, "/t", row.type, "/d", row.data, "/f"});
            ASSERT_EQ(added.exitCode, 0);
            const QByteArray listedAfterAdd = path.reg({"query", kKey}).standardOutput;

            // Emptied again, so the listing compared below can come only from the import and not
            // from the add above.
            WinRegistryStandin::setInternetSettings(Json::object());
            SystemProxySwitch::ValueWrites writes;
            writes.append({row.name, RegistryValueRecord::value(row.type, row.data)});
            // The second argument is the engine's view of the current values, empty here to match
            // the registry just cleared.
            const std::optional<QByteArray> entries = SystemProxySwitch::registrationEntries(writes, {});
            ASSERT_TRUE(entries);
            const QString file = root.file("entries.reg");
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*entries);
            // Closing flushes the entries to disk before the import opens the file by its path.
            f.close();
            const auto imported = path.reg({"import", file});
            EXPECT_EQ(imported.exitCode, 0);
            EXPECT_TRUE(imported.standardOutput.isEmpty());
            // The success message arrives on standard error, not on standard output, so output
            // there does not mean failure; the exit code does.
            EXPECT_EQ(imported.standardError, QByteArray("The operation completed successfully.\r\n\r\n"));
            EXPECT_EQ(path.reg({"query", kKey}).standardOutput, listedAfterAdd);
            EXPECT_EQ(runTask(proxy.readProxyValues()).value(row.name), row.read);

            // The engine deletes only what is there; the deletion leaves the other values alone.
            path.reg({"add", kKey, "/v", "Other", "/t", "REG_SZ", "/d", "x", "/f"});
            SystemProxySwitch::ProxyValues current;
            // The current values must include this one, otherwise the removal would have nothing
            // to delete.
            current.byName.insert(row.name, row.read);
            SystemProxySwitch::ValueWrites removal;
            removal.append({row.name, RegistryValueRecord::absent()});
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(*SystemProxySwitch::registrationEntries(removal, current));
            f.close();
            EXPECT_EQ(path.reg({"import", file}).exitCode, 0);
            EXPECT_EQ(path.reg({"query", kKey, "/v", row.name}).exitCode, 1);
            EXPECT_EQ(path.reg({"query", kKey, "/v", "Other"}).exitCode, 0);
        }
        // What reg import refuses: not a registry script, no such file, another key.
        const QString bad = root.file("bad.reg");
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("just text\r\n");
        f.close();
        EXPECT_EQ(path.reg({"import", bad}).exitCode, 1);
        EXPECT_EQ(path.reg({"import", root.file("missing.reg")}).exitCode, 1);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The header is valid this time, so the refusal comes from the key, and its error text is
        // checked as well.
        f.write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Other]\r\n\"A\"=\"b\"\r\n");
        f.close();
        const auto otherKey = path.reg({"import", bad});
        EXPECT_EQ(otherKey.exitCode, 1);
        EXPECT_EQ(otherKey.standardError, QByteArray("ERROR: Error accessing the registry.\r\n"));
    }
}
