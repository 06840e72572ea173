#pragma once

#include <functional>

#include <QString>

#if defined(_WIN32) && !defined(_WIN64)
#define VABRIX_WINAPI __stdcall
#else
#define VABRIX_WINAPI
#endif

// The one seam through which the client reaches Windows system functions by name (shell32, advapi32,
// kernel32): a library name and a function name in, the function's address out. On Windows the
// libraries are loaded and kept for the process; elsewhere the platform answer is the Windows
// system-call stand-in, so the Windows code paths run unchanged. Tests may install their own resolver.
class WindowsApi {
public:
    // The function's address, or nullptr with the reason in *error.
    using Resolver = std::function<void*(const QString& library, const char* function, QString* error)>;

    static void* resolve(const QString& library, const char* function, QString* error);
    // An empty resolver restores the platform's.
    static void setResolver(Resolver resolver);
    static Resolver platformResolver();
};
