#include <gtest/gtest.h>

#include "WinRegistryStandin.h"
#include "common/TestSupport.h"

namespace {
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
    EXPECT_TRUE(WinRegistryStandin::answer("reg", {"query", kKey, "/v", "proxyserver"})->standardOutput.contains("    ProxyServer    REG_SZ    127.0.0.1:21081\r\n"));

    const auto removed = WinRegistryStandin::answer("reg", {"delete", kKey, "/v", "ProxyEnable", "/f"});
    EXPECT_EQ(removed->exitCode, 0);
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
    const auto script = WinRegistryStandin::answer("powershell", {"-NoProfile", "-Command", "... [WinInetProxyRefresh]::InternetSetOptionW ..."});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->exitCode, 0);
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
    EXPECT_TRUE(listing->standardOutput.contains("\\Internet Settings\\Connections\r\n"));

    WinRegistryStandin::setLanguage(WinRegistryStandin::Language::chinese);
    const auto missing = WinRegistryStandin::answer("reg", {"query", kKey, "/v", "AutoConfigURL"});
    const auto added = WinRegistryStandin::answer("reg", {"add", kKey, "/v", "AutoDetect", "/t", "REG_DWORD", "/d", "0", "/f"});
    WinRegistryStandin::setLanguage(std::nullopt);
    EXPECT_EQ(missing->exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(missing->standardError), QStringLiteral("错误: 系统找不到指定的注册表项或值。\r\n"));
    EXPECT_EQ(added->exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(added->standardOutput), QStringLiteral("操作成功完成。\r\n\r\n"));
    EXPECT_EQ(WinRegistryStandin::language(), WinRegistryStandin::Language::english);
}
