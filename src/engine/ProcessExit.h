#pragma once

#include <chrono>
#include <functional>

// How the client ends itself after an elevated copy took over. The default leaves the event loop with
// the code after the delay; tests install a handler that records the request instead.
class ProcessExit {
public:
    using Handler = std::function<void(int code, std::chrono::milliseconds delay)>;

    static void request(int code, std::chrono::milliseconds delay);
    // An empty handler restores the default.
    static void setHandler(Handler handler);
};
