/*
 * Puts LoadLibraryExW and dlopen behind one open() that fills either the handle or the error text,
 * so symbol() can answer nullptr whenever no handle was set.
 */
#include "engine/NativeLibrary.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

NativeLibrary NativeLibrary::open(const QString& pathOrName)
{
    NativeLibrary lib;
#ifdef Q_OS_WIN
    const std::wstring wide = pathOrName.toStdWString();
    // A bare name such as ozmcore.dll takes the restricted search; any slash makes it a path,
    // whose own folder is then searched for dependent libraries.
    const bool bare = !pathOrName.contains('/') && !pathOrName.contains('\\');
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS leaves the current working folder out of the search.
    HMODULE h = LoadLibraryExW(wide.c_str(), nullptr,
                               bare ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS : LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) {
        lib.m_error = QStringLiteral("LoadLibrary failed (error %1) for %2").arg(GetLastError()).arg(pathOrName);
        return lib;
    }
    lib.m_handle = reinterpret_cast<void*>(h);
#else
    const QByteArray name = pathOrName.toUtf8();
    void* h = dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror() clears its message when read, so it is called once.
        const char* err = dlerror();
        lib.m_error = err ? QString::fromUtf8(err) : QStringLiteral("dlopen failed for %1").arg(pathOrName);
        return lib;
    }
    lib.m_handle = h;
#endif
    return lib;
}

void* NativeLibrary::symbol(const char* name) const
{
    if (!m_handle)
        return nullptr;
#ifdef Q_OS_WIN
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(m_handle), name));
#else
    return dlsym(m_handle, name);
#endif
}
