#pragma once

// The application's claim to be the one running copy (its single-instance listener). An elevated
// relaunch lets go of it first, so the new copy does not hand itself over to this one and quit, and
// takes it back when the relaunch was cancelled or failed. The application installs its own.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
    virtual void release() = 0;
    // Answers whether the claim is held again.
    virtual bool reacquire() = 0;

    // The installed lock, or nullptr when the application installed none (tests, tools).
    static InstanceLock* current();
    static void setCurrent(InstanceLock* lock);
};
