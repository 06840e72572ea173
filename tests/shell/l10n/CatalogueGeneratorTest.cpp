/*
 * Runs the catalogue generator script as a separate process on small catalogues and checks what it
 * writes and what it refuses. Each test builds its messages, wraps them with a list of four
 * languages, and passes them to generate(), which stores them in the temporary directory and
 * starts Python. Accepted input is judged by the translation sources and the header found under
 * "out", refused input by the exit code and the error text.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "common/TestSupport.h"
#include "foundation/Json.h"

namespace {

// Runs the catalogue generator the build runs, on a catalogue of the test's own.
class CatalogueGenerator : public ::testing::Test {
protected:
    struct Result {
        // Stays -1 when Python is not found, the file cannot be written or the process does not
        // finish, so a test expecting 0 or 1 fails instead of passing by accident.
        int exitCode = -1;
        QString errors;
    };

    Result generate(const Json& catalogue)
    {
        // Debian's interpreter first: a version-manager shim in PATH costs seconds per start.
        QString python = QStandardPaths::findExecutable("python3", {"/usr/bin"});
        if (python.isEmpty())
            python = QStandardPaths::findExecutable("python3");
        if (python.isEmpty())
            return {};
        QFile f(m_dir.filePath("messages.json"));
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(json::toBytes(catalogue));
        // Closing writes out the buffered text before the other process reads the file.
        f.close();
        QProcess p;
        p.start(python, {sourceDir() + "/src/shell/l10n/catalogue/generate.py", "--catalogue", f.fileName(),
                         "--out", m_dir.filePath("out")});
        // False also when the process could not start, not just after 60 seconds.
        if (!p.waitForFinished(60000))
            return {};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    }

    QString output(const QString& relative)
    {
        QFile f(m_dir.filePath("out/" + relative));
        // A missing file reads as empty text, so the contains() checks on it fail.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static Json catalogue(Json messages)
    {
        return Json{{"languages", {"en", "zh", "zh_TW", "de"}}, {"messages", std::move(messages)}};
    }

    // GoogleTest makes a new fixture for each test, so one test's output is not seen by another;
    // the directory is removed with the fixture.
    QTemporaryDir m_dir;
};

TEST_F(CatalogueGenerator, FillsMissingTextsWithTheFallbackAndNumbersTheArguments)
{
    // "cancel" has no zh_TW text and is still accepted as all16, since Traditional can borrow the
    // Simplified one. "deviceRemoved" has no German text, which enZh allows.
    const Json messages = Json::array({
        {{"key", "cancel"}, {"kind", "all16"}, {"text", {{"en", "Cancel"}, {"zh", "取消"}, {"de", "Abbrechen"}}}},
        {{"key", "deviceRemoved"},
         {"kind", "enZh"},
         {"args", Json::array({{{"name", "name"}, {"type", "text"}}})},
         {"text", {{"en", "Device {name} removed"}, {"zh", "已移除设备 {name}"}}}},
        {{"key", "auto"}, {"kind", "enZh"}, {"text", {{"en", "Auto"}, {"zh", "跟随系统"}, {"zh_TW", "跟隨系統"}}}},
    });
    const Result r = generate(catalogue(messages));
    ASSERT_EQ(r.exitCode, 0) << r.errors.toStdString();

    const QString de = output("ts/vabrix_de.ts");
    EXPECT_TRUE(de.contains("<translation>Abbrechen</translation>"));
    // The named placeholder becomes a numbered one for QString::arg: {name} is the first argument,
    // so %1.
    EXPECT_TRUE(de.contains("<translation>Device %1 removed</translation>"));
    const QString tw = output("ts/vabrix_zh_TW.ts");
    EXPECT_TRUE(tw.contains("<translation>取消</translation>"));      // Simplified where Traditional has none
    EXPECT_TRUE(tw.contains("<translation>跟隨系統</translation>"));
    EXPECT_TRUE(tw.contains("<translation>已移除设备 %1</translation>"));
    // One file for each of the four languages, whether or not it has texts of its own.
    EXPECT_EQ(QDir(m_dir.filePath("out/ts")).entryList(QDir::Files).size(), 4);

    const QString header = output("include/shell/l10n/AppLocalizationsTexts.h");
    EXPECT_TRUE(header.contains("QString cancel() const"));
    // auto is a C++ keyword, so the method gets an underscore while the lookup keeps the
    // catalogue's key.
    EXPECT_TRUE(header.contains("QString auto_() const { return self().text(\"auto\"); }"));
    EXPECT_TRUE(header.contains("QString deviceRemoved(const QString& name) const"));
}

// A broken entry stops the build and names its key.
TEST_F(CatalogueGenerator, RefusesBrokenEntries)
{
    struct Case {
        // Part of the expected error message, which ties each case to its own check.
        const char* what;
        Json message;
    };
    // Each entry breaks one rule of its kind: all16 needs the German text, enZh forbids it, and
    // oneForAll takes English alone. The Chinese text without {n} would lose its argument, and
    // "%1" in "100%1" would be taken for an argument's place.
    const Case cases[] = {
        {"lacks ['de']", {{"key", "k1"}, {"kind", "all16"}, {"text", {{"en", "A"}, {"zh", "甲"}}}}},
        {"yet has texts in ['de']",
         {{"key", "k1"}, {"kind", "enZh"}, {"text", {{"en", "A"}, {"zh", "甲"}, {"de", "A"}}}}},
        {"has no English text", {{"key", "k1"}, {"kind", "enZh"}, {"text", {{"zh", "甲"}}}}},
        {"placeholders", {{"key", "k1"},
                          {"kind", "enZh"},
                          {"args", Json::array({{{"name", "n"}, {"type", "int"}}})},
                          {"text", {{"en", "{n} left"}, {"zh", "剩余"}}}}},
        {"literal %<digit>", {{"key", "k1"}, {"kind", "enZh"}, {"text", {{"en", "100%1"}, {"zh", "甲"}}}}},
        {"English only", {{"key", "k1"}, {"kind", "oneForAll"}, {"text", {{"en", "VPN"}, {"zh", "VPN"}}}}},
        {"unknown languages", {{"key", "k1"}, {"kind", "enZh"}, {"text", {{"en", "A"}, {"zh", "甲"}, {"pl", "A"}}}}},
    };
    for (const auto& c : cases) {
        const Result r = generate(catalogue(Json::array({c.message})));
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // Python also exits with 1 on an uncaught exception, so the code alone does not prove a
        // proper refusal; the named key and the message do.
        EXPECT_TRUE(r.errors.contains("key 'k1'")) << r.errors.toStdString();
        EXPECT_TRUE(r.errors.contains(c.what)) << r.errors.toStdString();
    }
    // Each entry is valid alone; the repeated key is the error, so this needs two messages and
    // does not fit the table.
    const Json twice = Json::array({{{"key", "k1"}, {"kind", "oneForAll"}, {"text", {{"en", "A"}}}},
                                    {{"key", "k1"}, {"kind", "oneForAll"}, {"text", {{"en", "B"}}}}});
    const Result r = generate(catalogue(twice));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errors.contains("listed twice")) << r.errors.toStdString();
}

}  // namespace
