/*
 * Checks which folder CorePathResolver takes the core's data files from and how it mirrors them.
 * The tests build small source trees in temporary folders, run the mirror, and judge it by the
 * files in the target and the counts in the captured log. TempAppRoot comes first in the mirroring
 * tests, so the application folders are temporary before anything is copied.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/TestSupport.h"
#include "engine/CorePathResolver.h"
#include "engine/CoreStateError.h"
#include "foundation/Log.h"

namespace {
// Creates missing parent folders, which "sub/inner.dat" needs. ASSERT_TRUE leaves only this
// helper: after a failed open the calling test goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

TEST(CorePathResolver, MirrorsOnlyDataFilesAndSkipsSizeMatchedOnes)
{
    TempAppRoot root;
    QTemporaryDir source;
    writeFile(source.filePath("geoip.dat"), "geoip-v1");
    writeFile(source.filePath("rules.bin"), "rules");
    writeFile(source.filePath("helper.dll"), "helper");
    // helper.dll is mirrored and these two libraries are not, so the extension alone does not
    // decide.
    writeFile(source.filePath("ozmcore.dll"), "the core itself");
    writeFile(source.filePath("vizudazuzu_x64.dll"), "core by its other name");
    writeFile(source.filePath("config.json"), "{}");
    writeFile(source.filePath("sub/inner.dat"), "nested");

    Log::setCapture(true);
    Log::clearCaptured();
    const QString target = runTask(CorePathResolver::mirrorDataDir(source.path()));
    EXPECT_EQ(target, CorePathResolver::mirrorFolder());
    EXPECT_TRUE(target.endsWith("/ozm-rt"));
    // Folders are listed too, so a mirrored "sub" would show up here and fail the comparison.
    QStringList names = QDir(target).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    EXPECT_EQ(names, (QStringList{"geoip.dat", "helper.dll", "rules.bin"}));
    EXPECT_TRUE(Log::captured().join("\n").contains(QString::fromUtf8("[CorePathResolver] Data mirror → ") + target +
                                                   ": copied=3, skipped=0 (size-matched)"));

    // Same size, new content: left alone. New size: overwritten. Gone from the source: stays.
    writeFile(source.filePath("geoip.dat"), "geoip-v2");
    // 5 bytes become 13, so this file is copied again; geoip.dat keeps its 8 bytes and is skipped.
    writeFile(source.filePath("rules.bin"), "rules, longer");
    QFile::remove(source.filePath("helper.dll"));
    Log::clearCaptured();
    runTask(CorePathResolver::mirrorDataDir(source.path()));
    EXPECT_EQ(readFile(target + "/geoip.dat"), QByteArray("geoip-v1"));
    EXPECT_EQ(readFile(target + "/rules.bin"), QByteArray("rules, longer"));
    EXPECT_TRUE(QFile::exists(target + "/helper.dll"));
    EXPECT_TRUE(Log::captured().join("\n").contains("copied=1, skipped=1 (size-matched)"));
    Log::setCapture(false);
}

TEST(CorePathResolver, AMissingSourceFailsWithItsPath)
{
    TempAppRoot root;
    const QString missing = root.file("no/such/folder");
    try {
        runTaskOrThrow(CorePathResolver::mirrorDataDir(missing));
        FAIL() << "expected a failure";
    } catch (const CoreStateError& e) {
        EXPECT_EQ(e.message(), "bundled data dir missing: " + missing);
    }
}

TEST(CorePathResolver, SourceFolderPrefersTheBundledAssetsThenTheRuntimeFolder)
{
    QTemporaryDir exe;
    // Each step adds a folder that outranks the one before: the working directory is the fallback,
    // data/ozm-rt beats it, and the bundled assets win while both exist.
    EXPECT_EQ(CorePathResolver::sourceFolder(exe.path()), QDir::currentPath() + "/assets/bin");
    QDir().mkpath(exe.filePath("data/ozm-rt"));
    EXPECT_EQ(CorePathResolver::sourceFolder(exe.path()), exe.path() + "/data/ozm-rt");
    QDir().mkpath(exe.filePath("data/vabrix_assets/assets/bin"));
    EXPECT_EQ(CorePathResolver::sourceFolder(exe.path()), exe.path() + "/data/vabrix_assets/assets/bin");
}
