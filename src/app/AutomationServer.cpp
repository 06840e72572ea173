#include "app/AutomationServer.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "foundation/Json.h"

namespace {

QObject* search(QObject* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name) {
        auto* item = qobject_cast<QQuickItem*>(root);
        if (!item || item->isVisible())
            return root;
    }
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

}  // namespace

AutomationServer::AutomationServer(QQuickWindow* window, QObject* parent) : QObject(parent), m_window(window) {}
AutomationServer::~AutomationServer() = default;

bool AutomationServer::listen(const QString& name)
{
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
    if (cmd == QLatin1String("grab")) {
        const QString path = json::stringAt(*command, "path").value_or(QString());
        reply["ok"] = m_window && m_window->grabWindow().save(path);
        return json::toBytes(reply);
    }
    QObject* object = find(name);
    reply["ok"] = object != nullptr;
    if (!object) {
        reply["error"] = "no visible object " + json::utf8(name);
        return json::toBytes(reply);
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    if (cmd == QLatin1String("get")) {
        const QString property = json::stringAt(*command, "property").value_or(QString());
        reply["value"] = toJson(object->property(property.toUtf8().constData()));
    } else if (cmd == QLatin1String("tap")) {
        // The same entry a screen reader's press uses; a plain item gets a real click at its centre.
        if (!QMetaObject::invokeMethod(object, "tap") && item && m_window) {
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            QMouseEvent press(QEvent::MouseButtonPress, centre, centre, item->mapToGlobal(item->boundingRect().center()),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, centre, centre, item->mapToGlobal(item->boundingRect().center()),
                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QGuiApplication::sendEvent(m_window, &press);
            QGuiApplication::sendEvent(m_window, &release);
        }
    } else if (cmd == QLatin1String("type")) {
        const QString text = json::stringAt(*command, "text").value_or(QString());
        if (item) {
            item->forceActiveFocus();
            QMetaObject::invokeMethod(object, "selectAll");
            for (QChar c : text) {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
                QGuiApplication::sendEvent(m_window, &press);
                QGuiApplication::sendEvent(m_window, &release);
            }
        }
    } else if (cmd != QLatin1String("find")) {
        reply["ok"] = false;
        reply["error"] = "unknown command";
    }
    return json::toBytes(reply);
}
