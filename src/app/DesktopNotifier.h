#pragma once

#include <functional>

#include <QString>

// Desktop notifications of the shell: through the freedesktop notification service on the session bus.
// Where there is none (headless runs) the notice goes to the log only. Tests replace the sender.
class DesktopNotifier {
public:
    // Answers whether the platform took the notification.
    using Sender = std::function<bool(const QString& id, const QString& title, const QString& body)>;

    static DesktopNotifier& instance();
    void setSender(Sender sender) { m_sender = std::move(sender); }

    // The unexpected-disconnect notice in the interface language, with a fresh random identifier; never throws.
    void notifyUnexpectedDisconnect();
    static bool sendOverSessionBus(const QString& id, const QString& title, const QString& body);

private:
    Sender m_sender;
};
