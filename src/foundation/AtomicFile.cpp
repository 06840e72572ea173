#include "foundation/AtomicFile.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include "foundation/Clock.h"

QString AtomicFile::tempNameFor(const QString& target)
{
    return target + ".tmp." + QString::number(quint64(Clock::nowUs()), 16);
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
        if (f.write(bytes) != bytes.size()) {
            const QString why = f.errorString();
            f.close();
            QFile::remove(tmp);
            return fail("short write to " + tmp + ": " + why);
        }
        f.flush();
#ifdef Q_OS_UNIX
        ::fsync(f.handle());
#endif
        f.close();
    }
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
        // Windows refuses to rename onto an existing file through the C runtime; Qt's rename cannot
        // replace either, so remove and retry once.
        QFile::remove(target);
        if (!QFile::rename(tmp, target)) {
            QFile::remove(tmp);
            return fail("cannot move " + tmp + " to " + target);
        }
    }
    return true;
}
