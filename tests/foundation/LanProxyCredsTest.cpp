#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "SecureStoreFixture.h"
#include "common/TestSupport.h"
#include "foundation/LanProxyCreds.h"

TEST(LanProxyCreds, Base32MatchesTheStandardWithoutPadding)
{
    // RFC 4648 test vectors, padding removed.
    EXPECT_EQ(LanProxyCreds::base32NoPad("f"), "MY");
    EXPECT_EQ(LanProxyCreds::base32NoPad("fooba"), "MZXW6YTB");
    EXPECT_EQ(LanProxyCreds::base32NoPad("foobar"), "MZXW6YTBOI");
    EXPECT_EQ(LanProxyCreds::base32NoPad(QByteArray(16, '\xFF')), "77777777777777777777777774");
}

TEST(LanProxyCreds, PasswordsAreTwentySixBase32Characters)
{
    const QRegularExpression shape("^[A-Z2-7]{25}[AEIMQUY4]$");
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString p = LanProxyCreds::generatePassword();
        EXPECT_TRUE(shape.match(p).hasMatch()) << p.toStdString();
        seen << p;
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST(LanProxyCreds, FreshInstallationGetsCredentialsOnFirstNeed)
{
    TempAppRoot root;
    Installation inst(root);
    LogCapture log;
    LanProxyCreds creds(&inst.open());
    EXPECT_EQ(runTask(creds.read()), std::nullopt);

    const LanProxyCredentials made = runTask(creds.getOrCreate());
    EXPECT_EQ(made.user, "korvalen");
    EXPECT_EQ(made.pass.size(), 26);
    EXPECT_TRUE(made.isComplete());
    EXPECT_TRUE(inst.prefs().getString("secure_lan_proxy_pass").value_or("").startsWith("ENCv3:"));
    EXPECT_TRUE(inst.prefs().getString("secure_lan_proxy_user").value_or("").startsWith("ENCv3:"));
    EXPECT_EQ(log.count("[LanProxyCreds] credentials regenerated (user=korvalen, pass=<redacted 26 chars>)"), 1);
    EXPECT_FALSE(log.lines().join("\n").contains(made.pass)) << "the password never reaches a log line";

    LanProxyCreds later(&inst.open());
    const auto again = runTask(later.getOrCreate());
    EXPECT_EQ(again.pass, made.pass) << "an existing password is kept";
    EXPECT_NE(runTask(later.regenerate()).pass, made.pass);
}

TEST(LanProxyCreds, IncompleteOrUnreadableCredentialsAreNone)
{
    TempAppRoot root;
    Installation inst(root);
    LogCapture log;
    SecureStorage& s = inst.open();
    LanProxyCreds creds(&s);
    runTask(s.write("lan_proxy_user", "korvalen"));
    runTask(s.write("lan_proxy_pass", ""));
    EXPECT_EQ(runTask(creds.read()), std::nullopt);
    inst.prefs().setString("secure_lan_proxy_pass", "PLAINTEXTPASSWORD");
    EXPECT_EQ(runTask(creds.read()), std::nullopt);

    // A store that cannot start (its salt cannot be saved) is an error that read() turns into none.
    const QString blocker = root.file("blocked");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    Installation broken(blocker + "/preferences.json");
    LanProxyCreds unreadable(&broken.open());
    EXPECT_EQ(runTask(unreadable.read()), std::nullopt);
    EXPECT_TRUE(log.anyContains("[LanProxyCreds] read failed: "));
}
