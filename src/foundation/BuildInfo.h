#pragma once

#include <QString>

// The identity of this build as reports and backend requests name it. The commit and the native core
// build hash are build settings (-DVABRIX_BUILD_COMMIT="…", -DVABRIX_CORE_HASH="…").
class BuildInfo {
public:
    static QString appVersion();     // "1.3.13"
    static QString buildNumber();    // "261"
    static QString buildCommit();    // 7 hexadecimal digits
    static QString coreHash();       // 64 lower-case hexadecimal digits
    static QString platform();       // "windows": the platform word the backend knows this client by
    static QString osVersion();      // the operating system's version text as the platform reports it
};
