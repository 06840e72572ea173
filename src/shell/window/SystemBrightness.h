#pragma once

#include <functional>
#include <memory>
#include <optional>

class QObject;

// The platform's brightness for the theme's "System" mode, and its changes: the platform theme's
// appearance where the platform reports one, nothing where it does not (the theme then shows light).
// While an instance lives it watches the application's theme-change events and tells of every change of
// the answer.
class SystemBrightness {
public:
    // true light, false dark, nullopt when the platform does not say.
    using Reader = std::function<std::optional<bool>()>;
    using Listener = std::function<void(std::optional<bool> light)>;

    // reader empty: the platform theme. Needs the application object.
    explicit SystemBrightness(Listener listener, Reader reader = {});
    ~SystemBrightness();
    SystemBrightness(const SystemBrightness&) = delete;
    SystemBrightness& operator=(const SystemBrightness&) = delete;

    std::optional<bool> current() const { return m_current; }
    // Reads the platform again; the listener hears of it when the answer changed.
    void recheck();

    // The platform theme's answer now (QPlatformTheme::appearance).
    static std::optional<bool> platformLight();
    // QPlatformTheme::Appearance as an answer: Light true, Dark false, anything else none.
    static std::optional<bool> fromAppearance(int appearance);

private:
    Listener m_listener;
    Reader m_reader;
    std::optional<bool> m_current;
    std::unique_ptr<QObject> m_filter;
};
