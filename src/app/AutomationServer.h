#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QQuickWindow;

// A driver for the interface tests: with VABRIX_AUTOMATION naming a local socket, the running client
// accepts one JSON command per line (find an object by its name and read, set, tap, drag, press through
// its accessible action or type into it, count the visible objects of a name and pick one by "index",
// send a key to the focus and name the focused item, grab the window) and answers one JSON line each. The socket is private to the user and exists only when the
// variable is set; a normal start has none.
class AutomationServer : public QObject {
    Q_OBJECT
public:
    AutomationServer(QQuickWindow* window, QObject* parent = nullptr);
    ~AutomationServer() override;
    bool listen(const QString& name);

private:
    void onConnection();
    QByteArray handle(const QByteArray& line);
    QObject* find(const QString& name) const;

    QQuickWindow* m_window;
    std::unique_ptr<QLocalServer> m_server;
};
