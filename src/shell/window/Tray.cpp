/*
 * Shows the tray icon with its menu and tooltip and turns clicks into signals for the owner. init
 * creates the icon; until that succeeds, texts and status are only stored, and the menu is built
 * from them later. After that, a new status, new texts or another language each lead to buildMenu,
 * which replaces the whole menu and refreshes the tooltip. Desktop notifications go through the
 * icon where it supports messages, otherwise through the notifier, by default a D-Bus call.
 */
#include "shell/window/Tray.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformmenu.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformsystemtrayicon.h>
#include <qpa/qplatformtheme.h>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/TrayActions.h"

namespace {

QIcon drawnIcon()
{
    // Used when no icon file ships next to the program: a plain badge keeps the tray entry usable.
    QPixmap pixmap(64, 64);
    // A new pixmap has undefined content, so it is cleared before the badge is painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x63, 0x66, 0xF1));
    painter.setPen(Qt::NoPen);
    // A circle 60 pixels wide at offset 2 leaves a margin of 2 pixels on each side of the 64-pixel
    // image.
    painter.drawEllipse(2, 2, 60, 60);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(36);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("V"));
    return QIcon(pixmap);
}

QPlatformTheme* platformTheme()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplicationPrivate::platformTheme() : nullptr;
}

}  // namespace

Tray::Tray(QObject* parent) : QObject(parent)
{
    // The title is read when a notification is sent, so a later updateLabels also changes the
    // application name given to the daemon.
    m_notifier = [this](const QString& title, const QString& body) { return notifyOverDBus(m_texts.title, title, body); };
    m_iconFactory = []() -> QPlatformSystemTrayIcon* {
        QPlatformTheme* theme = platformTheme();
        return theme ? theme->createPlatformSystemTrayIcon() : nullptr;
    };
}

Tray::~Tray()
{
    if (m_icon)
        m_icon->cleanup();
    // The icon is a child of this object and would otherwise be deleted only in the QObject
    // destructor, after dropMenu had already freed the menu it refers to.
    delete m_icon;  // before the menu it shows
    m_icon = nullptr;
    dropMenu();
}

Tray::Texts Tray::currentTexts(const QString& title) { return textsOf(AppLocalizations::of(), title); }

Tray::Texts Tray::textsOf(const AppLocalizations& texts, const QString& title)
{
    Texts out;
    // The title is not translated: the caller's text is kept in any language, with a fixed name
    // standing in for an empty one.
    out.title = title.isEmpty() ? QStringLiteral("Vabrix") : title;
    out.connect = texts.text("connect");
    out.disconnect = texts.text("disconnect");
    out.connected = texts.text("connected");
    out.disconnected = texts.text("disconnected");
    out.quit = texts.text("quit");
    return out;
}

// May be called again. With an icon in place it only rebuilds the menu; after a failed attempt it
// tries to create the icon anew, while the missing tray is logged just once.
void Tray::init()
{
    if (!m_icon) {
        QPlatformSystemTrayIcon* icon = m_iconFactory ? m_iconFactory() : nullptr;
        if (!icon || !icon->isSystemTrayAvailable()) {
            delete icon;
            if (!m_reportedMissing)
                Log::info("Tray", QStringLiteral("No system tray on this desktop; running without a tray icon"));
            m_reportedMissing = true;
            return;
        }
        m_icon = icon;
        m_icon->setParent(this);
        m_icon->init();
        // Reasons other than Trigger, such as a double or middle click, are ignored here; a
        // context click has its own signal below.
        connect(m_icon, &QPlatformSystemTrayIcon::activated, this, [this](QPlatformSystemTrayIcon::ActivationReason reason) {
            if (reason == QPlatformSystemTrayIcon::Trigger)
                activateIcon();
        });
        connect(m_icon, &QPlatformSystemTrayIcon::contextMenuRequested, this,
                [this](QPoint at, const QPlatformScreen*) { showPopupMenu(at); });
        // What ships beside the program, for whoever reads the console when the icon is missing.
        for (const QString& line : listIconFolder(QCoreApplication::applicationDirPath()))
            Log::console("TypesDebug", line);
        QString path;
        const QStringList candidates = iconCandidates(QCoreApplication::applicationDirPath(), QDir::currentPath());
        // The first existing file wins, so the order of the candidates is their priority.
        for (const QString& candidate : candidates) {
            if (QFileInfo(candidate).isFile()) {
                path = candidate;
                break;
            }
        }
        if (path.isEmpty()) {
            Log::console("Tray", QStringLiteral("CRITICAL: No icon file found in any candidate path!"));
            Log::console("Tray", QStringLiteral("Candidates were: ") + candidates.join(QStringLiteral(", ")));
        } else {
            Log::console("Tray", QStringLiteral("Found icon at: ") + path);
        }
        // Without a file the drawn badge stands in: a path that does not exist would show an empty icon.
        const QIcon image = path.isEmpty() ? drawnIcon() : QIcon(path);
        Log::console("Tray", QStringLiteral("Setting icon: ") + (path.isEmpty() ? QStringLiteral("<drawn>") : path));
        m_icon->updateIcon(image);
        // Set once more a moment later: a notification area that is still starting can miss the first one.
        QTimer::singleShot(Timing::scaled(kIconResetDelay), this, [this, image] {
            if (m_icon)
                m_icon->updateIcon(image);
        });
    }
    buildMenu();
}

// Lists subfolders and icon files as indented lines, descending only into folders named data,
// assets or icons. For data/assets/icons/app_icon.png the result holds "D: data", then "D: assets"
// and "D: icons" indented by two and four spaces, then the "F:" line by six. A missing folder
// gives an empty list.
QStringList Tray::listIconFolder(const QString& directory, int depth, const QString& indent)
{
    QStringList lines;
    // Limits the recursion when folders of these names are nested in each other; symbolic links
    // are skipped below, so a link cannot form a loop.
    if (depth > 4)
        return lines;
    const QDir dir(directory);
    if (!dir.exists())
        return lines;
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            lines << indent + QStringLiteral("D: ") + name;
            if (name == QLatin1String("data") || name == QLatin1String("assets") || name == QLatin1String("icons"))
                lines << listIconFolder(entry.filePath(), depth + 1, indent + QStringLiteral("  "));
        } else if (entry.isFile() && !entry.isSymLink()
                   && (name.endsWith(QLatin1String(".ico")) || name.endsWith(QLatin1String(".png")))) {
            lines << indent + QStringLiteral("F: ") + name + QStringLiteral(" (") + entry.filePath() + QLatin1Char(')');
        }
    }
    return lines;
}

// The program's folder comes before the working directory, and .ico before .png in each. With the
// program in /opt/app the first candidate is /opt/app/data/assets/icons/app_icon.ico.
QStringList Tray::iconCandidates(const QString& executableDir, const QString& workingDir)
{
    const QDir exe(executableDir);
    const QDir cwd(workingDir);
    return {exe.filePath(QStringLiteral("data/assets/icons/app_icon.ico")),
            exe.filePath(QStringLiteral("data/assets/icons/app_icon.png")),
            cwd.filePath(QStringLiteral("assets/icons/app_icon.ico")),
            cwd.filePath(QStringLiteral("assets/icons/app_icon.png"))};
}

void Tray::updateLabels(Texts texts)
{
    m_texts = std::move(texts);
    m_titleSet = true;
    buildMenu();
}

void Tray::setStatus(ShellStatus status)
{
    // The connection's changed signal can fire without a new status; this check avoids rebuilding
    // the menu for it.
    if (status == m_status)
        return;
    m_status = status;
    buildMenu();
}

void Tray::follow(ConnectionMixin* connection)
{
    // The previous subscription ends first, so only one connection drives the status. Passing null
    // just stops following and leaves the last status on show.
    QObject::disconnect(m_followConnection);
    m_following = connection;
    if (!connection)
        return;
    m_followConnection = connect(connection, &ConnectionMixin::changed, this,
                                 [this] { if (m_following) setStatus(m_following->status()); });
    // The signal reports later changes only, so the present status is taken over at once.
    setStatus(connection->status());
}

void Tray::followLanguage(AppLanguage* language)
{
    QObject::disconnect(m_languageConnection);
    if (!language)
        return;
    // Nothing is rebuilt until the language next changes; the texts in use stay as they are. The
    // captured pointer is used only while that object emits, and the connection ends when either
    // side is destroyed.
    m_languageConnection = connect(language, &AppLanguage::changed, this, [this, language] {
        // Until the shell hands over its title the first entry keeps its own label.
        const bool titleSet = m_titleSet;
        m_texts = textsOf(language->current(), m_texts.title);
        m_titleSet = titleSet;
        buildMenu();
    });
}

QString Tray::tooltip() const
{
    return TrayActions::labelsFor(m_status, m_texts.title, m_texts.connected, m_texts.disconnected, m_texts.connect,
                                  m_texts.disconnect)
        .tooltip;
}

QString Tray::connectEntryKey() const
{
    return m_status == ShellStatus::connected ? QStringLiteral("disconnect") : QStringLiteral("connect");
}

// The order (window, connection, quit) must match the keys array in buildMenu, which pairs texts
// and keys by index.
QStringList Tray::entryTexts() const
{
    const TrayActions::Labels labels = TrayActions::labelsFor(m_status, m_texts.title, m_texts.connected,
                                                              m_texts.disconnected, m_texts.connect, m_texts.disconnect);
    // Until the shell hands over its texts the first entry reads "Show Window"; afterwards the title.
    return {m_titleSet ? m_texts.title : QStringLiteral("Show Window"), labels.connectEntry, m_texts.quit};
}

void Tray::onTrayMenuItemClick(const QString& key)
{
    if (key == QLatin1String("show"))
        emit showWindowRequested();
    else if (key == QLatin1String("connect") || key == QLatin1String("disconnect"))
        emit toggleConnectionRequested();
    else if (key == QLatin1String("quit"))
        emit quitRequested();
}

void Tray::dropMenu()
{
    // Items go before the menu that holds them, and both lists of pointers are reset so that a
    // second call does nothing.
    qDeleteAll(m_items);
    m_items.clear();
    delete m_menu;
    m_menu = nullptr;
    m_menuAttached = false;
}

// Builds a complete new menu from the current status and texts, then swaps it for the old one.
// While there is no icon it does nothing, which lets the setters be called before init.
void Tray::buildMenu()
{
    if (!m_icon)
        return;
    // The icon's own menu where it has one (it shows it on a context click itself); else the platform's
    // pop-up menu, opened at the context click.
    QPlatformMenu* menu = m_icon->createMenu();
    const bool attached = menu != nullptr;
    if (!menu)
        if (QPlatformTheme* theme = platformTheme())
            menu = theme->createPlatformMenu();
    QList<QPlatformMenuItem*> items;
    if (menu) {
        const QStringList texts = entryTexts();
        const QString keys[] = {QStringLiteral("show"), connectEntryKey(), QStringLiteral("quit")};
        quintptr tag = 1;
        const auto add = [&](QPlatformMenuItem* item) {
            if (!item)
                return false;
            // Tags rise only for items that were really created: normally 1, 3 and 5 for the
            // entries and 2 and 4 for the separators.
            item->setTag(tag++);
            item->setEnabled(true);
            item->setVisible(true);
            // A null "before" item appends at the end, so the insertion order is the order on
            // screen.
            menu->insertMenuItem(item, nullptr);
            items.append(item);
            return true;
        };
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                QPlatformMenuItem* separator = menu->createMenuItem();
                if (separator)
                    separator->setIsSeparator(true);
                add(separator);
            }
            QPlatformMenuItem* item = menu->createMenuItem();
            if (!item)
                continue;
            item->setText(texts[i]);
            // Each item keeps its own copy of the key from build time. When connected the three
            // keys are show, disconnect and quit.
            const QString key = keys[i];
            connect(item, &QPlatformMenuItem::activated, this, [this, key] { onTrayMenuItemClick(key); });
            add(item);
        }
    }
    // The icon is shown the new menu before the old one goes.
    if (attached)
        m_icon->updateMenu(menu);
    dropMenu();
    m_menu = menu;
    m_items = items;
    m_menuAttached = attached;
    m_icon->updateToolTip(tooltip());
}

void Tray::showPopupMenu(QPoint at)
{
    // An attached menu is opened by the icon itself; showing it here as well would open it twice.
    // The one-pixel rectangle stands for the click position.
    if (m_menu && !m_menuAttached)
        m_menu->showPopup(nullptr, QRect(at, QSize(1, 1)), nullptr);
}

bool Tray::notify(const QString& title, const QString& body)
{
    if (m_icon && m_icon->supportsMessages()) {
        // The message is given a display time of 10000 ms, that is ten seconds.
        m_icon->showMessage(title, body, QIcon(), QPlatformSystemTrayIcon::Information, 10000);
        return true;
    }
    if (m_notifier && m_notifier(title, body))
        return true;
    Log::info("Tray", QStringLiteral("No way to show a desktop notification: ") + title);
    return false;
}

bool Tray::notifyOverDBus(const QString& appName, const QString& title, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Order and types must match the signature of Notify, hence the explicit uint and int. The 0
    // means a new notification that replaces none, the empty values stand for no icon, actions or
    // hints, and -1 leaves the display time to the daemon.
    call << appName << uint(0) << QString() << title << body << QStringList() << QVariantMap() << int(-1);
    QDBusConnectionInterface* daemon = bus.interface();
    // A failed query yields false as well, and the caller then logs that no notification could be
    // shown.
    if (!daemon || !daemon->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value())
        return false;
    // Sent without waiting for the reply: the interface thread never blocks on the notification daemon.
    return bus.send(call);
}
