#pragma once

#include <QString>

// One opened dynamic library. The handle is never closed: the core keeps threads and state that must
// outlive every caller, and re-opening by the same path from a worker yields the same loaded instance.
class NativeLibrary {
public:
    NativeLibrary() = default;

    // Opens the library at a full path, or by a bare file name through the operating system's own
    // search (on Windows without the current working folder). On failure answers an invalid library
    // whose errorText() says why.
    static NativeLibrary open(const QString& pathOrName);

    bool isValid() const { return m_handle != nullptr; }
    QString errorText() const { return m_error; }

    // The exported symbol, or nullptr.
    void* symbol(const char* name) const;

    template <typename Fn>
    Fn function(const char* name) const { return reinterpret_cast<Fn>(symbol(name)); }

private:
    void* m_handle = nullptr;
    QString m_error;
};
