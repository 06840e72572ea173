#pragma once

#include <memory>

// Holder of a process-wide service: created on first use and kept for the process lifetime,
// but a test can point it at its own instance (and reset it afterwards).
//
//   SettingsService& SettingsService::instance() { return ServiceSlot<SettingsService>::get(); }
template <typename T>
class ServiceSlot {
public:
    static T& get()
    {
        if (!override_()) {
            if (!owned_())
                owned_() = std::unique_ptr<T>(new T());
            return *owned_();
        }
        return *override_();
    }

    // Points the slot at an instance the caller owns; nullptr returns to the owned one.
    static void setOverride(T* instance) { override_() = instance; }

    // Drops the owned instance so the next get() builds a fresh one (tests only).
    static void reset() { owned_().reset(); override_() = nullptr; }

private:
    static std::unique_ptr<T>& owned_() { static std::unique_ptr<T> p; return p; }
    static T*& override_() { static T* p = nullptr; return p; }
};
