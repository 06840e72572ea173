#include <gtest/gtest.h>

#include <algorithm>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "common/TestSupport.h"

// Every text a user reads comes from the message catalogue, in the interface language. A Chinese (or other
// CJK) string literal in the program's sources is therefore a text that would show in one language only,
// unless it is one of the few kinds listed here: words of other programs' output that a parser looks for,
// the languages' own names, and texts that only the debug log or a developer ever reads.
namespace {

struct Allowed {
    const char* path;     // relative to the source tree
    const char* literal;  // the literal's text between its quotes; nullptr: every literal of the file
    const char* reason;
};

const Allowed kAllowed[] = {
    // Parsers of outside text
    {"src/screens/tools/PingReport.cpp", nullptr, "the words of the system ping's Chinese output it reads"},
    {"src/screens/tools/ToolsPageState.cpp", nullptr, "the system's Chinese wording of a refused elevation it recognises"},
    {"src/subscription/SubscriptionContent.h", nullptr, "the words that mark a subscription's notice nodes"},
    // The language menu names each language in itself.
    {"src/screens/account/GeneralSettingsPage.qml", nullptr, "the languages' own names"},
    // For the debug log and the developer only
    {"src/backend/http/CertificatePinning.cpp", nullptr, "debug log lines"},
    {"src/backend/account/EventReportService.cpp", nullptr, "debug log lines"},
    {"src/engine/SystemProxyState.cpp", nullptr, "a debug log line"},
    {"src/foundation/Errors.cpp", nullptr, "the exceptions' own text forms; the screen explains them"},
    {"src/backend/account/DeviceManager.cpp", nullptr, "the registration's and heartbeat's outcome, logged only"},
    // The screen pictures stand in for the panel's replies, which are outside text.
    {"src/app/screens/ScreensMain.cpp", nullptr, "a panel's own words in the screen pictures"},
    {"src/app/screens/StoreScenes.cpp", nullptr, "a panel's own words in the screen pictures"},
    // Still to move into the catalogue: the panel client's protocol failures and the quick-login link's
    // outcomes (their layer lies below the catalogue and must hand a reason up), and the debug mode's texts.
    {"src/backend/query/EncryptedHttpClient.cpp", nullptr, "not yet in the catalogue"},
    {"src/backend/query/PanelApi.cpp", nullptr, "not yet in the catalogue"},
    {"src/backend/account/AuthGate.cpp", nullptr, "not yet in the catalogue"},
    {"src/backend/account/QuickLoginService.cpp", nullptr, "not yet in the catalogue"},
    {"src/backend/account/QuickLoginLink.cpp", nullptr, "not yet in the catalogue"},
    {"src/screens/tools/DebugModeController.cpp", nullptr, "not yet in the catalogue"},
};

bool allowed(const QString& path, const QString& literal)
{
    for (const Allowed& a : kAllowed)
        if (path == QLatin1String(a.path) && (!a.literal || literal == QString::fromUtf8(a.literal)))
            return true;
    return false;
}

// Han, kana, Hangul and the CJK punctuation and full-width forms a sentence would be built with.
const QRegularExpression& cjk()
{
    static const QRegularExpression re(
        QStringLiteral("[\\x{3000}-\\x{30FF}\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}\\x{AC00}-\\x{D7AF}\\x{FF00}-\\x{FFEF}]"));
    return re;
}

// The string literals of a line of C++ or QML, a comment line having none.
QStringList literals(const QString& line)
{
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)')re"));
    const QString code = line.trimmed();
    if (code.startsWith(QLatin1String("//")) || code.startsWith(QLatin1Char('*')) || code.startsWith(QLatin1String("/*")))
        return {};
    QStringList out;
    for (auto it = literal.globalMatch(line); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out << (m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2));
    }
    return out;
}

// "path:line: literal" for each CJK literal of the sources outside the catalogue and the allow-list.
QStringList strayLiterals(const QString& root, bool honourAllowList)
{
    QStringList found;
    QDirIterator files(root + QStringLiteral("/src"), {"*.cpp", "*.h", "*.qml"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString path = file.mid(root.size() + 1);
        if (path.startsWith(QLatin1String("src/shell/l10n/catalogue/")))
            continue;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            for (const QString& text : literals(lines[i])) {
                if (!text.contains(cjk()) || (honourAllowList && allowed(path, text)))
                    continue;
                found << QStringLiteral("%1:%2: %3").arg(path).arg(i + 1).arg(text);
            }
        }
    }
    found.sort();
    return found;
}

}  // namespace

TEST(InterfaceTextSource, NoCjkLiteralOutsideTheCatalogueButTheListedKinds)
{
    const QStringList stray = strayLiterals(sourceDir(), true);
    EXPECT_TRUE(stray.isEmpty()) << "texts a user may read belong in the message catalogue:\n"
                                 << stray.join(QLatin1Char('\n')).toStdString();
}

// The scan itself finds what it is meant to find, so an empty answer above means something.
TEST(InterfaceTextSource, TheScanFindsLiteralsAndSkipsComments)
{
    const struct {
        const char* line;
        QStringList literals;
    } cases[] = {
        {R"x(    setStatus(QString::fromUtf8("配置缺失"));)x", {QString::fromUtf8("配置缺失")}},
        {R"x(    return zh ? QStringLiteral("取消") : QStringLiteral("Cancel");)x", {QString::fromUtf8("取消"), "Cancel"}},
        {R"(    text: "a \"quoted\" 词")", {QString::fromUtf8("a \\\"quoted\\\" 词")}},
        {R"(    // Throws "无效的链接" for every refusal.)", {}},
        {R"(     * the filled "确认" button)", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(literals(QString::fromUtf8(c.line)), c.literals) << c.line;
    EXPECT_TRUE(QString::fromUtf8("请稍后重试").contains(cjk()));
    EXPECT_TRUE(QString::fromUtf8("，").contains(cjk()));
    EXPECT_TRUE(QString::fromUtf8("キャンセル").contains(cjk()));
    EXPECT_FALSE(QString::fromUtf8("Échec — إلغاء").contains(cjk()));
    // Without the allow-list the sources do hold such literals (the parsers' words, the language names).
    const QStringList all = strayLiterals(sourceDir(), false);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const QString& s) {
        return s.startsWith(QLatin1String("src/screens/account/GeneralSettingsPage.qml:"));
    })) << all.join(QLatin1Char('\n')).toStdString();
}
