#pragma once

#include <csignal>
#include <string>

// The core's crash capture: once a crash folder is set, a fatal signal inside the process writes a
// plain-text dump "signal-crash-<ms>-<pid>.txt" there before the previous handler (or the default
// action) takes over; a panic writes "rust-panic-<ms>-<pid>.txt". The debug triggers use the same
// writers and then end the process the way a real crash would.
class CrashHandler {
public:
    static CrashHandler& instance();

    int setDir(const char* dir, std::string* error);
    std::string dir() const;

    [[noreturn]] void panic(const std::string& message);
    [[noreturn]] void fatalSignal(int signal);

private:
    static void onSignal(int signal, siginfo_t* info, void* context);
    static void writeSignalDump(int signal);
    void install();

    bool m_installed = false;
};
