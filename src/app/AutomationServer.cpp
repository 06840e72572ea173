#include "app/AutomationServer.h"

#include <algorithm>

#include <QtGlobal>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "shell/kit/ToastCenter.h"
#include "shell/window/Tray.h"

namespace {

// Items answer by their own visibility; a popup or dialog is not an item but has a visible property of its
// own (a closed dialog is still in the tree); anything else counts as shown.
bool shown(QObject* object)
{
    if (auto* item = qobject_cast<QQuickItem*>(object))
        return item->isVisible();
    const QVariant visible = object->property("visible");
    return !visible.isValid() || visible.toBool();
}

QObject* search(QObject* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && shown(root))
        return root;
    for (QObject* child : root->children())
        if (QObject* hit = search(child, name))
            return hit;
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (child->parent() != root)
                if (QObject* hit = search(child, name))
                    return hit;
    return nullptr;
}

Json toJson(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::UInt: return v.toLongLong();
    case QMetaType::Double: case QMetaType::Float: return v.toDouble();
    default: return json::utf8(v.toString());
    }
}

// Every visible object of that name below root, in the order search() visits them (lists of delegates).
void searchAll(QObject* root, const QString& name, QList<QObject*>& out)
{
    if (!root)
        return;
    if (root->objectName() == name && shown(root) && !out.contains(root))
        out.append(root);
    for (QObject* child : root->children())
        searchAll(child, name, out);
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (child->parent() != root)
                searchAll(child, name, out);
}

// Whether a visible focus ring is drawn by the focused item or by the control it belongs to (up to the
// nearest named item).
bool showsRing(QQuickItem* focus, QQuickItem* owner)
{
    const auto ringIn = [](QQuickItem* item, const auto& self) -> bool {
        for (QQuickItem* child : item->childItems())
            if ((child->objectName() == QLatin1String("focusRing") && child->isVisible()) || self(child, self))
                return true;
        return false;
    };
    for (QQuickItem* at = focus; at; at = at->parentItem()) {
        if (ringIn(at, ringIn))
            return true;
        if (at == owner)
            break;
    }
    return false;
}

// Whether a user sees the item: most of it lies inside the window and inside every clipping item around it
// (a scrolling page clips what it holds below the fold).
bool inView(QQuickItem* item)
{
    if (!item || !item->window() || !item->isVisible())
        return false;
    const QRectF box = item->mapRectToScene(item->boundingRect());
    QRectF view(QPointF(0, 0), QSizeF(item->window()->size()));
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem())
        if (at->clip())
            view = view.intersected(at->mapRectToScene(at->boundingRect()));
    const QRectF seen = view.intersected(box);
    const qreal area = box.width() * box.height();
    return area > 0 && view.contains(box.center()) && seen.width() * seen.height() >= 0.8 * area;
}

// The texts a user reads on screen now: every text item drawn (visible, not see-through, at least partly inside
// the window and every clipping item around it), by the name of its nearest named item. A rich text counts by
// what it shows, a password field by its dots, and an icon glyph (the icon font's private-use characters) not
// at all.
void collectScreenTexts(QQuickItem* item, qreal opacity, QRectF view, Json& out)
{
    if (!item || !item->isVisible())
        return;
    opacity *= item->opacity();
    if (opacity < 0.05)
        return;
    const QRectF box = item->mapRectToScene(item->boundingRect());
    if (item->clip())
        view = view.intersected(box);
    if (view.isEmpty())
        return;
    const bool textItem = item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
    if (textItem && view.intersects(box)) {
        QString text = item->property(item->inherits("QQuickTextInput") ? "displayText" : "text").toString();
        const int format = item->property("textFormat").toInt();
        // Text.RichText (1) and Text.StyledText (4), or Text.AutoText (2) on a text that looks like markup.
        if (format == 1 || format == 4 || (format == 2 && Qt::mightBeRichText(text))) {
            QTextDocument document;
            document.setHtml(text);
            text = document.toPlainText();
        }
        const bool glyphsOnly = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
            return c.isSpace() || (c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF);
        });
        if (!glyphsOnly) {
            QQuickItem* named = item;
            while (named && named->objectName().isEmpty())
                named = named->parentItem();
            out.push_back(Json{{"object", named ? json::utf8(named->objectName()) : std::string()}, {"text", json::utf8(text)}});
        }
    }
    for (QQuickItem* child : item->childItems())
        collectScreenTexts(child, opacity, view, out);
}

// One mouse event at a scene position, stamped with the time it is sent. Each event is made just before
// it is sent: a Qt 6 event takes the pointer's state when it is made, and a release made before its
// press was delivered never completes a MouseArea's click.
void sendMouse(QQuickWindow* window, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, at, at, window->mapToGlobal(at), button, buttons, Qt::NoModifier);
    event.setTimestamp(ulong(QDateTime::currentMSecsSinceEpoch()));
    QGuiApplication::sendEvent(window, &event);
}

// Lets the interface run for a while between the steps of a gesture.
void pauseFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

AutomationServer::AutomationServer(QQuickWindow* window, QObject* parent) : QObject(parent), m_window(window) {}
AutomationServer::~AutomationServer() = default;

bool AutomationServer::isBareName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    return plain.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

bool AutomationServer::listen(const QString& name)
{
    if (!isBareName(name)) {
        Log::console("AutomationServer", QStringLiteral("Refused a socket name that is not a plain name"));
        return false;
    }
#ifdef Q_OS_UNIX
    // Where the local server puts a plain name. Only a socket there is a leftover of an earlier run.
    const QByteArray place = QFile::encodeName(QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name);
    struct stat info {};
    if (::lstat(place.constData(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
        Log::console("AutomationServer", QStringLiteral("Refused a socket name whose place holds something else"));
        return false;
    }
#endif
    // The driver stands where a screen reader would: with one active, the controls build their accessible
    // objects (roles, actions) as they do for a real one.
    QAccessible::setActive(true);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(name);
    connect(m_server.get(), &QLocalServer::newConnection, this, &AutomationServer::onConnection);
    return m_server->listen(name);
}

void AutomationServer::onConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine())
                socket->write(handle(socket->readLine().trimmed()) + '\n');
        });
    }
}

QObject* AutomationServer::find(const QString& name) const
{
    if (QObject* hit = search(m_window, name))
        return hit;
    return search(m_window ? m_window->contentItem() : nullptr, name);
}

QByteArray AutomationServer::handle(const QByteArray& line)
{
    Json reply = Json::object();
    const auto command = json::parse(line);
    if (!command || !command->is_object()) {
        reply["ok"] = false;
        reply["error"] = "not a JSON object";
        return json::toBytes(reply);
    }
    const QString cmd = json::stringAt(*command, "cmd").value_or(QString());
    const QString name = json::stringAt(*command, "object").value_or(QString());
    if (cmd == QLatin1String("quit")) {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        reply["ok"] = true;
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("window")) {
        // "hide" and "close" as the desktop would ask, "minimize", "deactivate" (another program's window
        // takes the activation) and "show" (shown and active again); every answer carries the state after it.
        const QString action = json::stringAt(*command, "action").value_or(QString());
        if (m_window && action == QLatin1String("hide"))
            m_window->hide();
        else if (m_window && action == QLatin1String("close"))
            m_window->close();
        else if (m_window && action == QLatin1String("minimize"))
            m_window->showMinimized();
        else if (m_window && action == QLatin1String("deactivate"))
            QWindowSystemInterface::handleWindowActivated(nullptr, Qt::ActiveWindowFocusReason);
        else if (m_window && action == QLatin1String("show")) {
            m_window->showNormal();
            m_window->requestActivate();
        }
        reply["ok"] = m_window != nullptr;
        reply["visible"] = m_window && m_window->isVisible();
        // A window drawn held at start stays at no opacity until the start-up reveals it.
        reply["opacity"] = m_window ? m_window->opacity() : 0.0;
        reply["active"] = m_window && m_window->isActive();
        reply["closeToTray"] = m_window && m_window->property("closeToTray").toBool();
        Tray* tray = m_tray ? m_tray() : nullptr;
        reply["trayIcon"] = tray && tray->hasIcon();
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("toasts")) {
        // Every toast shown in the last half minute, oldest first: a toast is on screen for two seconds, which
        // a client that is slow to answer can outlast.
        Json shown = Json::array();
        for (const auto& [key, at] : ToastCenter::instance().history()) {
            const qsizetype bar = key.indexOf(QLatin1Char('|'));
            shown.push_back(Json{{"type", key.left(bar).toInt()}, {"text", json::utf8(key.mid(bar + 1))}});
        }
        reply["ok"] = true;
        reply["toasts"] = shown;
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("tray")) {
        // "icon" is a click on the icon; other entries are the menu's keys.
        Tray* tray = m_tray ? m_tray() : nullptr;
        const QString entry = json::stringAt(*command, "entry").value_or(QString());
        reply["ok"] = tray != nullptr;
        if (tray && entry == QLatin1String("icon"))
            tray->activateIcon();
        else if (tray)
            tray->onTrayMenuItemClick(entry);
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("key")) {
        // A key as the keyboard sends it, to whatever has the focus: "Tab", "Backtab", "Space", "Return",
        // "Escape", and the arrows "Left", "Right", "Up", "Down".
        const QString key = json::stringAt(*command, "key").value_or(QString());
        static const QList<QPair<QString, std::pair<int, Qt::KeyboardModifiers>>> keys = {
            {QStringLiteral("Tab"), {Qt::Key_Tab, Qt::NoModifier}},
            {QStringLiteral("Backtab"), {Qt::Key_Backtab, Qt::ShiftModifier}},
            {QStringLiteral("Space"), {Qt::Key_Space, Qt::NoModifier}},
            {QStringLiteral("Return"), {Qt::Key_Return, Qt::NoModifier}},
            {QStringLiteral("Escape"), {Qt::Key_Escape, Qt::NoModifier}},
            {QStringLiteral("Left"), {Qt::Key_Left, Qt::NoModifier}},
            {QStringLiteral("Right"), {Qt::Key_Right, Qt::NoModifier}},
            {QStringLiteral("Up"), {Qt::Key_Up, Qt::NoModifier}},
            {QStringLiteral("Down"), {Qt::Key_Down, Qt::NoModifier}}};
        const auto known = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
        if (known == keys.end() || !m_window) {
            reply["ok"] = false;
            reply["error"] = "unknown key";
            return json::toBytes(reply);
        }
        const QString text = key == QLatin1String("Space") ? QStringLiteral(" ") : QString();
        QKeyEvent press(QEvent::KeyPress, known->second.first, known->second.second, text);
        QKeyEvent release(QEvent::KeyRelease, known->second.first, known->second.second, text);
        QGuiApplication::sendEvent(m_window, &press);
        QGuiApplication::sendEvent(m_window, &release);
        reply["ok"] = true;
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("focused")) {
        // The item with the keyboard focus, by the name of the nearest named item at or around it.
        QQuickItem* focus = m_window ? m_window->activeFocusItem() : nullptr;
        QQuickItem* named = focus;
        while (named && named->objectName().isEmpty())
            named = named->parentItem();
        reply["ok"] = focus != nullptr;
        reply["object"] = named ? Json(json::utf8(named->objectName())) : Json();
        reply["type"] = focus ? focus->metaObject()->className() : "";
        // Whether the focus shows: a text field by its caret, any other control by its focus ring.
        reply["shown"] = focus && (focus->property("cursorVisible").toBool() || showsRing(focus, named));
        // Whether it is on screen at all: not below the fold of a page, not outside the window.
        reply["inView"] = inView(focus);
        // What a screen reader hears it called (the control's own name, or its named item's).
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(focus);
        if ((!heard || heard->text(QAccessible::Name).isEmpty()) && named)
            heard = QAccessible::queryAccessibleInterface(named);
        reply["name"] = heard ? Json(json::utf8(heard->text(QAccessible::Name))) : Json("");
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("readerFind")) {
        // What a screen reader finds walking the window's accessible tree: the role and name of every node
        // whose name holds the text.
        const QString wanted = json::stringAt(*command, "text").value_or(QString());
        Json found = Json::array();
        const auto walk = [&](QAccessibleInterface* node, int depth, const auto& self) -> void {
            if (!node || !node->isValid() || depth > 64)
                return;
            const QString name = node->text(QAccessible::Name);
            if (!wanted.isEmpty() && name.contains(wanted))
                found.push_back(Json{{"role", int(node->role())}, {"name", json::utf8(name)},
                                     {"invisible", bool(node->state().invisible)}});
            for (int i = 0; i < node->childCount(); ++i)
                self(node->child(i), depth + 1, self);
        };
        walk(m_window ? QAccessible::queryAccessibleInterface(m_window) : nullptr, 0, walk);
        reply["ok"] = m_window != nullptr;
        reply["nodes"] = found;
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("screenTexts")) {
        Json texts = Json::array();
        if (m_window)
            collectScreenTexts(m_window->contentItem(), 1.0, QRectF(QPointF(0, 0), QSizeF(m_window->size())), texts);
        reply["ok"] = m_window != nullptr;
        reply["texts"] = texts;
        return json::toBytes(reply);
    }
    if (cmd == QLatin1String("grab")) {
        const QString path = json::stringAt(*command, "path").value_or(QString());
        reply["ok"] = m_window && m_window->grabWindow().save(path);
        return json::toBytes(reply);
    }
    // "index" picks the n-th visible object of that name (the delegates of a list share one name).
    const int index = command->contains("index") && (*command)["index"].is_number_integer() ? (*command)["index"].get<int>() : 0;
    QList<QObject*> matches;
    if (index > 0 || cmd == QLatin1String("count")) {
        searchAll(m_window, name, matches);
        searchAll(m_window ? m_window->contentItem() : nullptr, name, matches);
    }
    if (cmd == QLatin1String("count")) {
        reply["ok"] = true;
        reply["count"] = matches.size();
        return json::toBytes(reply);
    }
    QObject* object = index > 0 ? (index < matches.size() ? matches.at(index) : nullptr) : find(name);
    reply["ok"] = object != nullptr;
    if (!object) {
        reply["error"] = "no visible object " + json::utf8(name);
        return json::toBytes(reply);
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    if (cmd == QLatin1String("get")) {
        // "a.b.c" follows object-valued properties (homePage's shell.connection.statusText).
        const QStringList path = json::stringAt(*command, "property").value_or(QString()).split(QLatin1Char('.'));
        QObject* owner = object;
        for (int i = 0; owner && i + 1 < path.size(); ++i)
            owner = owner->property(path.at(i).toUtf8().constData()).value<QObject*>();
        reply["value"] = owner ? toJson(owner->property(path.constLast().toUtf8().constData())) : Json();
    } else if (cmd == QLatin1String("tap")) {
        // The same entry a screen reader's press uses; a plain item gets a real click at its centre.
        if (!QMetaObject::invokeMethod(object, "tap") && item && m_window) {
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            // Apart in time like a real click, so a flickable around the item sees a tap.
            sendMouse(m_window, QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
            pauseFor(60);
            sendMouse(m_window, QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton);
        }
    } else if (cmd == QLatin1String("drag")) {
        // A pointer pressed at the item's centre, moved by dx/dy in even steps and released there, paced
        // like a hand so a drag handler or flickable sees a drag rather than a jump.
        if (!item || !m_window) {
            reply["ok"] = false;
            reply["error"] = "not a visible item";
            return json::toBytes(reply);
        }
        const auto number = [&](const char* key, double fallback) {
            return command->contains(key) && (*command)[key].is_number() ? (*command)[key].get<double>() : fallback;
        };
        const QPointF delta(number("dx", 0), number("dy", 0));
        const int steps = std::clamp(int(number("steps", 12)), 1, 200);
        const QPointF start = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        sendMouse(m_window, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        for (int i = 1; i <= steps; ++i) {
            pauseFor(16);
            sendMouse(m_window, QEvent::MouseMove, start + delta * (double(i) / steps), Qt::NoButton, Qt::LeftButton);
        }
        pauseFor(16);
        sendMouse(m_window, QEvent::MouseButtonRelease, start + delta, Qt::LeftButton, Qt::NoButton);
    } else if (cmd == QLatin1String("type")) {
        const QString text = json::stringAt(*command, "text").value_or(QString());
        if (item) {
            item->forceActiveFocus();
            QMetaObject::invokeMethod(object, "selectAll");
            // Typing replaces what the field held; typing nothing empties it, as a Backspace over the selection.
            if (text.isEmpty()) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Backspace, Qt::NoModifier);
                QGuiApplication::sendEvent(m_window, &press);
                QGuiApplication::sendEvent(m_window, &release);
            }
            for (QChar c : text) {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
                QGuiApplication::sendEvent(m_window, &press);
                QGuiApplication::sendEvent(m_window, &release);
            }
        }
    } else if (cmd == QLatin1String("press")) {
        // What a screen reader does: the accessible press action of the object (a toggle's toggle action
        // where it has no press).
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
        const QStringList names = actions ? actions->actionNames() : QStringList();
        if (names.contains(QAccessibleActionInterface::pressAction()))
            actions->doAction(QAccessibleActionInterface::pressAction());
        else if (names.contains(QAccessibleActionInterface::toggleAction()))
            actions->doAction(QAccessibleActionInterface::toggleAction());
        else {
            reply["ok"] = false;
            reply["error"] = "no accessible press action";
        }
    } else if (cmd == QLatin1String("reader")) {
        // What a screen reader hears of the object: its role, name, states and actions.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        reply["ok"] = accessible != nullptr;
        if (accessible) {
            const QAccessible::State state = accessible->state();
            reply["role"] = int(accessible->role());
            reply["name"] = json::utf8(accessible->text(QAccessible::Name));
            reply["checked"] = bool(state.checked);
            reply["disabled"] = bool(state.disabled);
            reply["focusable"] = bool(state.focusable);
            reply["focused"] = bool(state.focused);
            Json actions = Json::array();
            if (QAccessibleActionInterface* a = accessible->actionInterface())
                for (const QString& action : a->actionNames())
                    actions.push_back(json::utf8(action));
            reply["actions"] = actions;
        }
    } else if (cmd == QLatin1String("set")) {
        const QString property = json::stringAt(*command, "property").value_or(QString());
        const Json& value = (*command).contains("value") ? (*command)["value"] : Json();
        QVariant v;
        if (value.is_boolean())
            v = value.get<bool>();
        else if (value.is_number_integer())
            v = qlonglong(value.get<qint64>());
        else if (value.is_number())
            v = value.get<double>();
        else if (value.is_string())
            v = json::qstr(value.get<std::string>());
        reply["ok"] = object->setProperty(property.toUtf8().constData(), v);
    } else if (cmd != QLatin1String("find")) {
        reply["ok"] = false;
        reply["error"] = "unknown command";
    }
    return json::toBytes(reply);
}
