#include "foundation/PreferenceWrites.h"

#include <utility>

#include "foundation/AsyncLock.h"
#include "foundation/PreferencesStore.h"
#include "foundation/Worker.h"

namespace {

// The changes one thread asks for reach the disk in the order it asked for them: two workers started one
// after the other could otherwise save in either order, and the older value would be the one kept.
AsyncLock& order()
{
    thread_local AsyncLock lock;
    return lock;
}

}  // namespace

QCoro::Task<bool> changePreferenceInWorker(PreferencesStore& store, QString key, std::optional<Json> value)
{
    auto change = [&store, key = std::move(key), value = std::move(value)]() -> QCoro::Task<bool> {
        auto save = [store = &store, key, value] { return value ? store->set(key, *value) : store->remove(key); };
        co_return co_await runInWorker(std::move(save));
    };
    co_return co_await order().synchronized(std::move(change));
}

QCoro::Task<bool> changePreferencesInWorker(PreferencesStore& store, std::vector<std::pair<QString, std::optional<Json>>> changes)
{
    auto change = [&store, changes = std::move(changes)]() -> QCoro::Task<bool> {
        auto save = [store = &store, changes] { return store->setAll(changes); };
        co_return co_await runInWorker(std::move(save));
    };
    co_return co_await order().synchronized(std::move(change));
}
