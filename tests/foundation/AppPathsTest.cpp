/*
 * Checks the app data folder chosen for an empty, a blank and a given root.
 */
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "foundation/AppPaths.h"

TEST(AppPaths, WithoutAppDataTheDebugLogFolderIsInTheWorkingFolder)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    const QString empty = AppPaths::appDataDirUnder("");
    const QString blank = AppPaths::appDataDirUnder("  ");
    const QString given = AppPaths::appDataDirUnder(work.path() + "/Roaming");
    // Restored before the assertions and before the temporary folder is deleted, so the process
    // does not stay inside a removed folder.
    QDir::setCurrent(previous);
    EXPECT_EQ(QDir(empty).canonicalPath(), QDir(work.path() + "/Korvalen").canonicalPath());
    EXPECT_EQ(blank, empty);
    EXPECT_EQ(given, work.path() + "/Roaming/Korvalen");
    EXPECT_TRUE(QDir(given).exists());
    EXPECT_FALSE(QDir("/Korvalen").exists());
}
