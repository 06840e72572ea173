#pragma once

#include <QString>

// A sign-out whose removals could not all be saved (a full disk, a store that refuses the write). It is
// held in memory at once and, where the disk still allows a new empty file, as a marker beside the
// preferences: while it stands no stored session or remembered password is used, and the next start
// removes them again before it looks for a session. Process-wide; one event loop.
class PendingSignOut {
public:
    static bool isPending();
    // Records the unfinished removal; false when even the marker could not be made (memory only).
    static bool mark();
    // The removal has been saved: the marker goes.
    static void clear();
    static QString markerPath();
    // Tests: forgets the in-memory flag (the marker file stays as it is).
    static void resetForTests();
};
