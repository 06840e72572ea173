#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QQuickWindow;
class Tray;

// A driver for the interface tests: with VABRIX_AUTOMATION naming a local socket, the running client
// accepts one JSON command per line (find an object by its name and read, set, tap, drag, press through
// its accessible action or type into it, count the visible objects of a name and pick one by "index",
// send a key to the focus and name the focused item, list the texts on screen, grab the window, hide or
// close the window and read its state, use the tray's entries) and answers one JSON line each. The socket is private to the user and
// exists only when the variable is set; a normal start has none, and a product build has no such server at
// all (it is compiled into development builds only). The name is a plain socket name, never a path: the
// server clears a socket left behind by an earlier run under that name, and must never remove anything else.
class AutomationServer : public QObject {
    Q_OBJECT
public:
    AutomationServer(QQuickWindow* window, QObject* parent = nullptr);
    ~AutomationServer() override;
    // False, with nothing removed, for a name that is not plain or whose place holds something other
    // than a socket.
    bool listen(const QString& name);
    // Where the tray is found (it is made with the first session).
    void setTrayProvider(std::function<Tray*()> provider) { m_tray = std::move(provider); }
    // Letters, digits, ".", "-" and "_", at most 64 of them, not "." or "..".
    static bool isBareName(const QString& name);

private:
    void onConnection();
    QByteArray handle(const QByteArray& line);
    QObject* find(const QString& name) const;

    QQuickWindow* m_window;
    std::function<Tray*()> m_tray;
    std::unique_ptr<QLocalServer> m_server;
};
