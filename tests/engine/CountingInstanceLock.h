#pragma once

#include <QString>
#include <QUuid>

#include "foundation/InstanceLock.h"

// The client's own instance lock, taken under a name of the test's: a release really lets another start of
// the client take the name, and a taking back can fail as the real one does. It counts both.
class CountingInstanceLock : public InstanceLock {
public:
    CountingInstanceLock()
        : CountingInstanceLock(QStringLiteral("vabrix-test-lock-") + QUuid::createUuid().toString(QUuid::Id128).left(12))
    {
    }
    explicit CountingInstanceLock(const QString& name) : InstanceLock(name), lockName(name) { acquireOrForward(QString()); }

    void release() override
    {
        ++releases;
        InstanceLock::release();
    }
    bool reacquire() override
    {
        ++reacquires;
        return InstanceLock::reacquire();
    }

    // The name another start of the client asks for.
    const QString lockName;
    int releases = 0;
    int reacquires = 0;
};
