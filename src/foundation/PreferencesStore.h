#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// The key-value preferences store: one JSON object in "preferences.json" in the application support
// folder, kept in memory and written atomically after every change. Settings, the encrypted store's
// records, caches and proxy state records all live here under their own key prefixes. When the file is
// missing at load, the newest leftover temporary file of an unfinished save that holds a whole
// document takes its place; the other leftovers are removed. A file that is there but cannot be opened or
// parsed is never taken for an empty one: it is moved aside (kept whole, for the user or support to recover)
// and the store starts empty; when it cannot even be moved, every save is refused for this run so that
// nothing is written over it.
//
// Typed getters answer nullopt when the key is absent or holds another type.
class PreferencesStore {
public:
    PreferencesStore();                               // the support folder's preferences.json
    explicit PreferencesStore(const QString& filePath);

    static PreferencesStore& instance();

    QString filePath() const { return m_path; }

    // What the last load found wrong with the file; the interface tells the user once at start.
    enum class LoadProblem {
        none,
        corruptSetAside,      // not a JSON object: moved to setAsidePath(), the store started empty
        unreadableSetAside,   // could not be opened: moved to setAsidePath(), the store started empty
        unreadableInPlace,    // could not be opened nor moved: left where it is, saves are refused
    };
    LoadProblem loadProblem() const;
    QString setAsidePath() const;

    std::optional<QString> getString(const QString& key) const;
    std::optional<long long> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;   // integers read as doubles too
    std::optional<bool> getBool(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    Json get(const QString& key) const;                           // null when absent

    // Each setter answers false when the file could not be written; the store then keeps the value it had.
    bool setString(const QString& key, const QString& value);
    bool setInt(const QString& key, long long value);
    bool setDouble(const QString& key, double value);
    bool setBool(const QString& key, bool value);
    bool setStringList(const QString& key, const QStringList& value);
    bool set(const QString& key, const Json& value);
    bool remove(const QString& key);
    // Several keys in one save (an absent value removes its key): all of them change, or none.
    bool setAll(const std::vector<std::pair<QString, std::optional<Json>>>& changes);

    bool contains(const QString& key) const;
    QStringList keys() const;
    bool clear();

    // Re-reads the file (another process, or a test, may have changed it).
    void reload();

private:
    void loadLocked();
    void recoverLeftoverLocked();
    void setAsideLocked(const QString& suffix, LoadProblem problem);
    bool refusesSavesLocked() const;
    // Writes the whole document; called with m_changeMutex held and m_mutex free.
    bool save(const QByteArray& bytes);

    QString m_path;
    // Readers take only m_mutex, which no one holds across a disk write: a synced save can take a good part
    // of a second on a busy disk, and the interface thread reads settings all the time. Every change holds
    // m_changeMutex (taken first) from reading the document to putting the saved values in place, so changes
    // reach the disk one at a time and none is lost to another written beside it.
    mutable std::mutex m_mutex;
    std::mutex m_changeMutex;
    Json m_values = Json::object();
    LoadProblem m_problem = LoadProblem::none;
    QString m_setAside;
};
