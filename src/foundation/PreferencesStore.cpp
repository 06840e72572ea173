#include "foundation/PreferencesStore.h"

#include <QFile>

#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

PreferencesStore::PreferencesStore() : PreferencesStore(AppPaths::supportDir() + "/preferences.json") {}

PreferencesStore::PreferencesStore(const QString& filePath) : m_path(filePath)
{
    std::lock_guard lock(m_mutex);
    loadLocked();
}

PreferencesStore& PreferencesStore::instance() { return ServiceSlot<PreferencesStore>::get(); }

void PreferencesStore::loadLocked()
{
    m_values = Json::object();
    m_problem = LoadProblem::none;
    m_setAside.clear();
    QFile f(m_path);
    if (!f.exists()) {
        recoverLeftoverLocked();
        // A leftover that could not be moved into place is the only copy: it stays.
        if (f.exists())
            AtomicFile::removeStaleLeftovers(m_path, "PreferencesStore");
        return;
    }
    AtomicFile::removeStaleLeftovers(m_path, "PreferencesStore");
    if (!f.open(QIODevice::ReadOnly)) {
        // Not an empty store: a file that is there holds the user's settings and secrets even when this
        // process cannot open it (its mode, another owner, another program holding it). Writing the next save
        // over it would lose them all.
        Log::info("PreferencesStore", "cannot open " + m_path + ": " + f.errorString());
        setAsideLocked(".unreadable.", LoadProblem::unreadableSetAside);
        return;
    }
    const QByteArray bytes = f.readAll();
    const bool readFailed = f.error() != QFileDevice::NoError;
    const QString readError = f.errorString();
    f.close();
    if (readFailed) {
        Log::info("PreferencesStore", "cannot read " + m_path + ": " + readError);
        setAsideLocked(".unreadable.", LoadProblem::unreadableSetAside);
        return;
    }
    auto doc = json::parse(bytes);
    if (doc && doc->is_object()) {
        m_values = std::move(*doc);
        return;
    }
    Log::info("PreferencesStore", "preferences file is not a JSON object");
    setAsideLocked(".corrupt.", LoadProblem::corruptSetAside);
}

void PreferencesStore::setAsideLocked(const QString& suffix, LoadProblem problem)
{
    // Kept beside the store, whole, instead of being overwritten by the next save.
    const QString aside = m_path + suffix + QString::number(quint64(Clock::nowUs()), 16);
    if (QFile::rename(m_path, aside)) {
        m_problem = problem;
        m_setAside = aside;
        Log::info("PreferencesStore", "preferences file moved to " + aside + "; starting empty");
        return;
    }
    // It cannot even be moved: it stays where it is, and no save of this run may replace it.
    m_problem = LoadProblem::unreadableInPlace;
    Log::info("PreferencesStore", "preferences file cannot be moved aside; saves are refused until the next start");
}

PreferencesStore::LoadProblem PreferencesStore::loadProblem() const
{
    std::lock_guard lock(m_mutex);
    return m_problem;
}

QString PreferencesStore::setAsidePath() const
{
    std::lock_guard lock(m_mutex);
    return m_setAside;
}

void PreferencesStore::recoverLeftoverLocked()
{
    // A save that died between writing its temporary file and moving it into place (or a system that
    // lost the main file) leaves the newest whole document beside it: take that rather than start empty.
    for (const QString& leftover : AtomicFile::leftoverTemps(m_path)) {
        QFile f(leftover);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        auto doc = json::parse(f.readAll());
        f.close();
        if (!doc || !doc->is_object())
            continue;
        m_values = std::move(*doc);
        QString why;
        if (AtomicFile::replace(leftover, m_path, &why))
            Log::info("PreferencesStore", "preferences file missing; recovered it from " + leftover);
        else
            Log::info("PreferencesStore", "preferences file missing; using " + leftover + " (" + why + ")");
        return;
    }
}

bool PreferencesStore::refusesSavesLocked() const
{
    if (m_problem != LoadProblem::unreadableInPlace)
        return false;
    Log::info("PreferencesStore", "save refused: the preferences file that could not be read stays as it is");
    return true;
}

bool PreferencesStore::save(const QByteArray& bytes)
{
    QString why;
    if (AtomicFile::write(m_path, bytes, &why))
        return true;
    Log::info("PreferencesStore", "save failed: " + why);
    return false;
}

void PreferencesStore::reload()
{
    std::lock_guard change(m_changeMutex);
    std::lock_guard lock(m_mutex);
    loadLocked();
}

Json PreferencesStore::get(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key.toStdString());
    return it == m_values.end() ? Json() : *it;
}

std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    const Json v = get(key);
    if (!v.is_string())
        return std::nullopt;
    return QString::fromStdString(v.get<std::string>());
}

std::optional<long long> PreferencesStore::getInt(const QString& key) const
{
    const Json v = get(key);
    if (!v.is_number_integer())
        return std::nullopt;
    return v.get<long long>();
}

std::optional<double> PreferencesStore::getDouble(const QString& key) const
{
    const Json v = get(key);
    if (!v.is_number())
        return std::nullopt;
    return v.get<double>();
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const
{
    const Json v = get(key);
    if (!v.is_boolean())
        return std::nullopt;
    return v.get<bool>();
}

std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const
{
    const Json v = get(key);
    if (!v.is_array())
        return std::nullopt;
    QStringList out;
    for (const auto& item : v) {
        if (!item.is_string())
            return std::nullopt;
        out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

bool PreferencesStore::set(const QString& key, const Json& value)
{
    std::lock_guard change(m_changeMutex);
    const std::string name = key.toStdString();
    QByteArray bytes;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.find(name);
        // What is in memory is on disk: the same value again needs no synced write (a refresh stores the same
        // subscription settings every time, on the interface thread). The same number as another type is
        // another value here, since the file keeps an integer apart from a real.
        if (it != m_values.end() && it->type() == value.type() && *it == value)
            return true;
        if (refusesSavesLocked())
            return false;
        // The document as it will be, written out without a copy of the whole store; readers go on seeing
        // the value that is on disk until the new one is.
        std::optional<Json> previous;
        if (it != m_values.end())
            previous = std::move(*it);
        m_values[name] = value;
        bytes = json::toBytes(m_values);
        if (previous)
            m_values[name] = std::move(*previous);
        else
            m_values.erase(name);
    }
    // The value in memory changes only once it is on disk: a failed save leaves what a restart would read.
    if (!save(bytes))
        return false;
    std::lock_guard lock(m_mutex);
    m_values[name] = value;
    return true;
}

bool PreferencesStore::setString(const QString& key, const QString& value) { return set(key, value.toStdString()); }
bool PreferencesStore::setInt(const QString& key, long long value) { return set(key, value); }
bool PreferencesStore::setDouble(const QString& key, double value) { return set(key, value); }
bool PreferencesStore::setBool(const QString& key, bool value) { return set(key, value); }

bool PreferencesStore::setStringList(const QString& key, const QStringList& value)
{
    Json arr = Json::array();
    for (const auto& s : value)
        arr.push_back(s.toStdString());
    return set(key, arr);
}

bool PreferencesStore::remove(const QString& key)
{
    std::lock_guard change(m_changeMutex);
    const std::string name = key.toStdString();
    QByteArray bytes;
    {
        std::lock_guard lock(m_mutex);
        if (!m_values.contains(name))
            return true;
        if (refusesSavesLocked())
            return false;
        Json next = m_values;
        next.erase(name);
        bytes = json::toBytes(next);
    }
    if (!save(bytes))
        return false;
    std::lock_guard lock(m_mutex);
    m_values.erase(name);
    return true;
}

bool PreferencesStore::setAll(const std::vector<std::pair<QString, std::optional<Json>>>& changes)
{
    std::lock_guard change(m_changeMutex);
    Json next;
    QByteArray bytes;
    {
        std::lock_guard lock(m_mutex);
        next = m_values;
        for (const auto& [key, value] : changes) {
            if (value)
                next[key.toStdString()] = *value;
            else
                next.erase(key.toStdString());
        }
        if (next == m_values)
            return true;
        if (refusesSavesLocked())
            return false;
        bytes = json::toBytes(next);
    }
    if (!save(bytes))
        return false;
    // No other change can have come in between: every change holds m_changeMutex across its save.
    std::lock_guard lock(m_mutex);
    m_values = std::move(next);
    return true;
}

bool PreferencesStore::contains(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key.toStdString());
}

QStringList PreferencesStore::keys() const
{
    std::lock_guard lock(m_mutex);
    QStringList out;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        out << QString::fromStdString(it.key());
    return out;
}

bool PreferencesStore::clear()
{
    std::lock_guard change(m_changeMutex);
    {
        std::lock_guard lock(m_mutex);
        if (refusesSavesLocked())
            return false;
    }
    if (!save(json::toBytes(Json::object())))
        return false;
    std::lock_guard lock(m_mutex);
    m_values = Json::object();
    return true;
}
