#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "foundation/Enums.h"

class AppLanguage;
class AppLocalizations;
class ConnectionMixin;
class QPlatformMenu;
class QPlatformMenuItem;
class QPlatformSystemTrayIcon;

// The icon in the desktop's notification area: its tooltip (product title and connection word) and its
// menu (show the window, connect or disconnect, quit). It knows nothing of the connection itself: it
// shows the state it is told and turns the user's choices into request signals the application answers.
// The icon and its menu are the platform's own (the status-notifier item on Linux desktops, the shell's
// notification icon on Windows), so the tray needs no widgets. Where the desktop has no tray it keeps the
// same texts and requests without an icon, and says so in the log once.
class Tray : public QObject {
    Q_OBJECT

public:
    struct Texts {
        QString title = QStringLiteral("Vabrix");   // also the label of the show entry once set
        QString connect = QStringLiteral("Connect");
        QString disconnect = QStringLiteral("Disconnect");
        QString connected = QStringLiteral("Connected");
        QString disconnected = QStringLiteral("Disconnected");
        QString quit = QStringLiteral("Quit");
    };
    // Desktop notifications where there is no tray: true when the message was handed over.
    using Notifier = std::function<bool(const QString& title, const QString& body)>;
    // Makes the platform's tray icon (null where the platform has none); the tray owns what it returns.
    using IconFactory = std::function<QPlatformSystemTrayIcon*()>;

    explicit Tray(QObject* parent = nullptr);
    ~Tray() override;

    // Shows the icon and menu when the desktop has a tray. Safe to call again (rebuilds).
    void init();
    bool hasIcon() const { return m_icon != nullptr; }

    // The texts of the current interface language (catalogue), the title from the provider's branding.
    static Texts currentTexts(const QString& title);
    static Texts textsOf(const AppLocalizations& catalogue, const QString& title);
    void updateLabels(Texts texts);
    void setStatus(ShellStatus status);
    // Follows a connection's status from now on (null stops following).
    void follow(ConnectionMixin* connection);
    // Follows the interface language from now on: each switch re-reads the menu's and the tooltip's texts
    // from the new catalogue, keeping the title (null stops following).
    void followLanguage(AppLanguage* language);

    QString tooltip() const;
    // The menu's entries as shown, in order: show, connect or disconnect, quit.
    QStringList entryTexts() const;
    // "connect" or "disconnect": what the middle entry does now.
    QString connectEntryKey() const;
    // Runs a menu entry by its key ("show", "connect", "disconnect", "quit"); unknown keys do nothing.
    void onTrayMenuItemClick(const QString& key);
    // A left click on the icon.
    void activateIcon() { emit showWindowRequested(); }

    // A desktop notification: the tray's own message where an icon is shown, else the notifier (by
    // default org.freedesktop.Notifications on the session bus). False when nothing could show it.
    bool notify(const QString& title, const QString& body);
    void setNotifier(Notifier notifier) { m_notifier = std::move(notifier); }
    // Replaces the platform's icon for the next init (tests hand in their own).
    void setIconFactory(IconFactory factory) { m_iconFactory = std::move(factory); }
    static bool notifyOverDBus(const QString& appName, const QString& title, const QString& body);

    // Where the icon file is looked for, in order (the executable's and the working folder's assets).
    static QStringList iconCandidates(const QString& executableDir, const QString& workingDir);
    // The folders the icon could ship in, as lines ("D: name", "F: name (path)"), four levels at most.
    static QStringList listIconFolder(const QString& directory, int depth = 0, const QString& indent = {});
    static constexpr std::chrono::milliseconds kIconResetDelay{1000};

signals:
    void showWindowRequested();
    void toggleConnectionRequested();
    void quitRequested();

private:
    void buildMenu();
    void dropMenu();
    void showPopupMenu(QPoint at);

    Texts m_texts;
    bool m_titleSet = false;
    ShellStatus m_status = ShellStatus::disconnected;
    QPointer<ConnectionMixin> m_following;
    QMetaObject::Connection m_followConnection;
    QMetaObject::Connection m_languageConnection;
    QPlatformSystemTrayIcon* m_icon = nullptr;
    // The menu and its entries; the icon shows it itself where it can, else it pops up on a context click.
    QPlatformMenu* m_menu = nullptr;
    bool m_menuAttached = false;
    QList<QPlatformMenuItem*> m_items;
    IconFactory m_iconFactory;
    bool m_reportedMissing = false;
    Notifier m_notifier;
};
