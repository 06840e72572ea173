#include <gtest/gtest.h>

#include "ToolsTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/SecureLogger.h"
#include "screens/tools/GuiClipboardWriter.h"
#include "screens/tools/ToolsServices.h"
#include "screens/tools/ToolsSystemSeams.h"

namespace {

// The services in force for one test; the defaults again afterwards.
class ServicesScope {
public:
    explicit ServicesScope(ToolsServices s) { ToolsServices::setCurrent(std::move(s)); }
    ~ServicesScope() { ToolsServices::setCurrent(ToolsServices::defaults()); }
};

}  // namespace

// The page's controllers are created by QML with no arguments: they take the services in force.
TEST(ToolsServicesTest, ControllersMadeWithoutArgumentsUseTheCurrentServices)
{
    LanguageScope language("en");
    auto clipboard = std::make_shared<FakeClipboard>();
    SecureLogger logger;
    ToolsServices services;
    services.tools = [clipboard] {
        ToolsPageState::Seams seams;
        seams.clipboard = clipboard;
        seams.endpoints.pingHost = QStringLiteral("127.0.0.9");
        return seams;
    };
    services.debug = [clipboard, &logger] {
        DebugModeController::Seams seams;
        seams.clipboard = clipboard;
        seams.logger = &logger;
        return seams;
    };
    ServicesScope scope(services);

    ToolsPageState tools;
    EXPECT_EQ(tools.pingHostInput(), "127.0.0.9");
    tools.open();
    ASSERT_TRUE(tools.copyResult(ToolsPageState::Ping));
    EXPECT_EQ(clipboard->text, tools.result(ToolsPageState::Ping).trimmed());

    DebugModeController debug;
    debug.open();
    ASSERT_TRUE(debug.copyLog());
    EXPECT_EQ(clipboard->text, debug.logText().trimmed());
    EXPECT_TRUE(clipboard->text.startsWith("Debug logging is locked."));
    debug.close();
}

TEST(ToolsServicesTest, ServicesLeftEmptyFallBackToTheSystemOnes)
{
    ServicesScope scope(ToolsServices{});
    ToolsPageState tools;
    EXPECT_EQ(tools.pingHostInput(), ToolsEndpoints{}.pingHost);
    EXPECT_EQ(tools.tcpingPortInput(), "443");
}

// Without a GUI application there is no clipboard to write to: nothing is installed and a copy is
// dropped rather than failing.
TEST(ToolsServicesTest, ClipboardWriterNeedsAGuiApplication)
{
    EXPECT_FALSE(GuiClipboardWriter::install());
    GuiClipboardWriter writer;
    SystemClipboard().setText(QStringLiteral("dropped"));
}
