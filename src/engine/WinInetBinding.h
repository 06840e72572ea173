#pragma once

#include <cstdint>
#include <memory>

#include <QLibrary>
#include <QString>

// The two system functions the system proxy pushes its settings through, InternetSetOptionW
// (wininet) and SendMessageTimeoutW (user32), bound by name at run time once per process. Owns the
// loaded libraries and the function pointers. A failed bind is raised to the caller and tried again on
// the next use, so where the libraries do not exist every use fails and the callers fall back.
class WinInetBinding {
public:
    static constexpr unsigned kOptionRefresh = 37;
    static constexpr unsigned kOptionSettingsChanged = 39;
    static constexpr unsigned kOptionPerConnectionOption = 75;
    static constexpr const char* kInternetSettingsPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    static WinInetBinding& instance();

    // Loads both libraries and looks up both functions; throws WindowsWinInetException when any is missing.
    void bind();
    bool isBound() const { return m_setOption && m_sendMessageTimeout; }

    // Points the default connection at server with bypass (enable) or at the direct connection; throws
    // WindowsWinInetException when unbound or when the call answers FALSE.
    void setPerConnectionProxy(bool enable, const QString& server, const QString& bypass);
    // Tells WinInet and running programs that the settings changed; throws when unbound.
    void notifySettingsChanged();

    // The library names bind() loads (tests point them at something else).
    void setLibraryNames(const QString& wininet, const QString& user32);

private:
#if defined(_WIN32) && !defined(_WIN64)
#define VABRIX_WINAPI __stdcall
#else
#define VABRIX_WINAPI
#endif
    using InternetSetOptionFn = int(VABRIX_WINAPI*)(void* handle, unsigned long option, void* buffer, unsigned long length);
    using SendMessageTimeoutFn = void*(VABRIX_WINAPI*)(void* window, unsigned message, std::uintptr_t wParam,
        const char16_t* lParam, unsigned flags, unsigned timeoutMs, std::uintptr_t* result);
#undef VABRIX_WINAPI

    std::unique_ptr<QLibrary> m_wininet;
    std::unique_ptr<QLibrary> m_user32;
    QString m_wininetName = QStringLiteral("wininet");
    QString m_user32Name = QStringLiteral("user32");
    InternetSetOptionFn m_setOption = nullptr;
    SendMessageTimeoutFn m_sendMessageTimeout = nullptr;
};
