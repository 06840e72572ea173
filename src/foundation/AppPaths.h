#pragma once

#include <QString>

// The client's folders. A test (or the VABRIX_HOME variable) can move all of them under one root,
// so nothing a test does touches the user's real files.
class AppPaths {
public:
    static QString supportDir();     // application support: preferences, caches, core mirror, crash folder
    static QString documentsDir();   // application documents: crash reports
    static QString appDataDir();     // roaming application data "Korvalen": the debug log folder
    // "Korvalen" in base (the APPDATA variable on Windows), or in the working folder when base is empty.
    static QString appDataDirUnder(const QString& base);
    static QString tempDir();        // system temporary folder
    static QString executableDir();  // folder of the running executable

    // All folders under root (created on demand); an empty root restores the platform folders.
    static void setRoot(const QString& root);
    static QString root();

    // Creates the folder when missing; answers the path unchanged.
    static QString ensure(const QString& dir);
};
