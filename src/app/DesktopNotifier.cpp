/*
 * Delivers the unexpected-disconnect notice over the D-Bus session bus, or through a replacement
 * sender held by the one shared instance, and falls back to a log line when the chosen route
 * answers false or throws a std::exception.
 */
#include "app/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QUuid>
#include <QVariantMap>

#include "foundation/BreadcrumbRecorder.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "shell/l10n/AppLocalizations.h"

DesktopNotifier& DesktopNotifier::instance()
{
    static DesktopNotifier notifier;
    return notifier;
}

bool DesktopNotifier::sendOverSessionBus(const QString& id, const QString& title, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("x-vabrix-id"), id);
    // The arguments are matched by position and D-Bus type, hence the explicit uint and int: 0
    // replaces no earlier notice, and -1 leaves the display time to the service.
    call << QStringLiteral("Vabrix") << uint(0) << QString() << title << body << QStringList() << hints << int(-1);
    // The call is queued without waiting for a reply, so true means it was handed to the bus, not
    // that a notice appeared.
    return bus.send(call);
}

void DesktopNotifier::notifyUnexpectedDisconnect()
{
    try {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const AppLocalizations texts = AppLocalizations::of();
        const QString title = texts.text("unexpectedDisconnectTitle");
        const QString body = texts.text("unexpectedDisconnectBody");
        // A set sender replaces the bus completely: when it answers false, the bus is not tried as
        // a second route.
        const bool sent = m_sender ? m_sender(id, title, body) : sendOverSessionBus(id, title, body);
        if (!sent)
            Log::info("ConnectionMixin", QStringLiteral("No desktop notification service; unexpected disconnect logged only"));
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", "Failed to deliver unexpected-disconnect toast: " + errorText(e));
    }
}
