#include "engine/WindowsApi.h"

#include <map>
#include <memory>
#include <mutex>

#include <QLibrary>

#ifdef VABRIX_WINSYS_STANDIN
#include "WinSysCallStandin.h"
#endif

namespace {

WindowsApi::Resolver& resolverSlot()
{
    static WindowsApi::Resolver resolver = WindowsApi::platformResolver();
    return resolver;
}

[[maybe_unused]] void* loadAndResolve(const QString& library, const char* function, QString* error)
{
    // One lock covers the search, the load and the symbol lookup, so two threads cannot load or
    // insert the same library at once.
    static std::mutex mutex;
    static std::map<QString, std::unique_ptr<QLibrary>> loaded;
    std::lock_guard lock(mutex);
    auto it = loaded.find(library);
    if (it == loaded.end()) {
        auto lib = std::make_unique<QLibrary>(library);
        if (!lib->load()) {
            if (error)
                *error = "cannot load " + library + ": " + lib->errorString();
            // A failed load is not stored, so the next request for this library tries again.
            return nullptr;
        }
        it = loaded.emplace(library, std::move(lib)).first;
    }
    void* fn = reinterpret_cast<void*>(it->second->resolve(function));
    if (!fn && error)
        *error = QStringLiteral("%1 not found in %2").arg(QLatin1String(function), library);
    return fn;
}

}  // namespace

WindowsApi::Resolver WindowsApi::platformResolver()
{
#ifdef VABRIX_WINSYS_STANDIN
    return [](const QString& library, const char* function, QString* error) -> void* {
        void* fn = WinSysCallStandin::symbol(library, function);
        if (!fn && error)
            *error = QStringLiteral("%1 not found in %2").arg(QLatin1String(function), library);
        return fn;
    };
#else
    return loadAndResolve;
#endif
}

void WindowsApi::setResolver(Resolver resolver) { resolverSlot() = resolver ? std::move(resolver) : platformResolver(); }

void* WindowsApi::resolve(const QString& library, const char* function, QString* error)
{
    return resolverSlot()(library, function, error);
}
