#include "foundation/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

#include "foundation/Clock.h"

namespace {
std::mutex g_stepMutex;
AtomicFile::ReplaceStep g_replaceStep;

AtomicFile::ReplaceStep replaceStep()
{
    std::lock_guard lock(g_stepMutex);
    return g_replaceStep;
}

bool systemReplace(const QString& from, const QString& to, QString* why)
{
#if defined(Q_OS_WIN)
    // The C runtime's rename refuses an existing target; this is the system's own replacing move.
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (why)
        *why = "system error " + QString::number(GetLastError());
    return false;
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (why)
        *why = QString::fromLocal8Bit(std::strerror(errno));
    return false;
#endif
}
}  // namespace

QString AtomicFile::tempNameFor(const QString& target)
{
    return target + ".tmp." + QString::number(quint64(Clock::nowUs()), 16);
}

void AtomicFile::setReplaceStepForTest(ReplaceStep step)
{
    std::lock_guard lock(g_stepMutex);
    g_replaceStep = std::move(step);
}

bool AtomicFile::replace(const QString& from, const QString& to, QString* errorText)
{
    QString why;
    const ReplaceStep step = replaceStep();
    const bool moved = step ? step(from, to) : systemReplace(from, to, &why);
    if (!moved && errorText)
        *errorText = "cannot move " + from + " to " + to + (why.isEmpty() ? QString() : ": " + why);
    return moved;
}

QStringList AtomicFile::leftoverTemps(const QString& target)
{
    const QFileInfo info(target);
    const QString prefix = info.fileName() + ".tmp.";
    QList<std::pair<quint64, QString>> found;
    const QDir dir = info.absoluteDir();
    for (const QString& name : dir.entryList({prefix + "*"}, QDir::Files | QDir::Hidden)) {
        bool ok = false;
        const quint64 stamp = name.mid(prefix.size()).toULongLong(&ok, 16);
        if (ok)
            found.append({stamp, dir.filePath(name)});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList paths;
    for (const auto& [stamp, path] : found)
        paths << path;
    return paths;
}

bool AtomicFile::write(const QString& target, const QByteArray& bytes, QString* errorText)
{
    auto fail = [&](const QString& why) {
        if (errorText)
            *errorText = why;
        return false;
    };
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString tmp = tempNameFor(target);
    {
        QFile f(tmp);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail("cannot open " + tmp + ": " + f.errorString());
        if (f.write(bytes) != bytes.size() || !f.flush()) {
            const QString why = f.errorString();
            f.close();
            QFile::remove(tmp);
            return fail("short write to " + tmp + ": " + why);
        }
#if defined(Q_OS_UNIX)
        ::fsync(f.handle());
#endif
        f.close();
    }
    QString why;
    if (!replace(tmp, target, &why)) {
        // The old file was never touched: it stays as the last good version.
        QFile::remove(tmp);
        return fail(why);
    }
    return true;
}
