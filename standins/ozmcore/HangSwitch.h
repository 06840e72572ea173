#pragma once

// A call that hangs on purpose: holds the calling thread for as long as the named fault switch is on,
// so a test can tie up the client's worker threads and let them go again when it is done.
namespace HangSwitch {
void holdWhileSet(const char* name);
}
