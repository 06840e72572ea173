#include <gtest/gtest.h>

#include "shell/window/SystemUrlOpener.h"

TEST(SystemUrlOpener, TheHandlerGetsTheWholeUrlAsOneArgumentOnEveryPlatform)
{
    using Os = SystemUrlOpener::Os;
    // Characters a command interpreter would act on stay inside the one argument, as the URL has them.
    const QString text = QStringLiteral("https://pay.example.net/p?order=1&amount=15.00&sig=a%5Eb%25PATH%25");
    const QUrl url(text);
    struct Case {
        Os os;
        QString program;
        QStringList arguments;
    };
    const Case cases[] = {
        {Os::Windows, "rundll32.exe", {"url.dll,FileProtocolHandler", text}},
        {Os::MacOs, "/usr/bin/open", {text}},
        {Os::Linux, "xdg-open", {text}},
    };
    for (const Case& k : cases) {
        const SystemUrlOpener::HandlerCommand c = SystemUrlOpener::handlerCommand(url, k.os);
        EXPECT_EQ(c.program, k.program);
        EXPECT_EQ(c.arguments, k.arguments) << c.arguments.join(" | ").toStdString();
    }
}

TEST(SystemUrlOpener, TheHandlerStartsOnlyForWebAddresses)
{
    // Refused before any program is started.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "alipays://platformapi/x", "vabrix://open", ""})
        EXPECT_FALSE(SystemUrlOpener::startHandler(QUrl(QString::fromLatin1(url)))) << url;
}
