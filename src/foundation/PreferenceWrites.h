#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"

class PreferencesStore;

// Sets key to value, or removes it when there is no value, on a worker: every change of the preferences
// file is a synced write, and on a busy disk one can hold its thread for a good part of a second, which the
// interface thread must not wait out. The changes a thread asks for are made one at a time, in the order
// asked. Answers whether the change reached the disk. The store must outlive
// the call; readers on any thread keep seeing the value on disk until the new one is.
QCoro::Task<bool> changePreferenceInWorker(PreferencesStore& store, QString key, std::optional<Json> value);

// Several keys in one save on a worker (an absent value removes its key): all of them change, or none. In
// the same order as the single changes this thread asks for.
QCoro::Task<bool> changePreferencesInWorker(PreferencesStore& store, std::vector<std::pair<QString, std::optional<Json>>> changes);
