#include "GuiTestFixture.h"
#include "common/BuildPaths.h"

namespace {

// The client as a user with a browser meets it: a link from outside reaches the running client through a
// second start of the executable, which hands it over and ends.
class GateLinkGuiTest : public ClientGuiTest {
protected:
    bool handOver(const QString& link)
    {
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VABRIX_HOME", m_home.path());
        env.insert("VABRIX_QUIET_LOG", "1");
        second.setProcessEnvironment(env);
        second.setStandardOutputFile(QProcess::nullDevice());
        second.start(QString::fromUtf8(VABRIX_EXECUTABLE), {link});
        if (!second.waitForFinished(60000)) {
            second.kill();
            second.waitForFinished(5000);
            return false;
        }
        return second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0;
    }
    bool shown(const char* object)
    {
        return command(Json{{"cmd", "find"}, {"object", object}})["ok"] == true;
    }
};

}  // namespace

// The root window makes its confirmation dialog only when the first question comes: the question must
// still be asked, in the window, and a cancel must leave the user where they were.
TEST_F(GateLinkGuiTest, ASignInLinkFromOutsideIsAskedAboutAndCancelled)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton")) << "no sign-in screen";
    EXPECT_FALSE(shown("confirmDialog"));

    ASSERT_TRUE(handOver("korvalenx://login?airport=AIRPORT_7B3D90A4E615&token=from-a-web-page"));
    ASSERT_TRUE(visible("confirmDialog")) << "the link was not asked about";
    EXPECT_EQ(text("confirmDialog", "title"), QString::fromUtf8("确认扫码登录"));
    ASSERT_TRUE(visible("confirmDialogCancel"));
    grab("gui-gate-link-question");
    tap("confirmDialogCancel");
    ASSERT_TRUE(waitUntil([&] { return !shown("confirmDialog"); }, std::chrono::seconds(30))) << "the question stayed";
    EXPECT_TRUE(visible("submitButton"));
    EXPECT_FALSE(visible(kSignedInObject, std::chrono::seconds(2))) << "a cancelled link signed in";
}
