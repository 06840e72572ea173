#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;

// Keeps the client to one running instance per user. The first start listens on a per-user local socket; a
// second start hands its deep link (or an empty line) to the first and exits. The listener can be released
// and taken back, for a restart that hands over to a new process (the elevated relaunch) and for its
// failure.
class InstanceLock : public QObject {
    Q_OBJECT
public:
    explicit InstanceLock(QString name = defaultName(), QObject* parent = nullptr);
    ~InstanceLock() override;

    static QString defaultName();
    // The process-wide lock of the running client (set by the application).
    static InstanceLock* current();
    static void setCurrent(InstanceLock* lock);

    // Takes the lock, or, when another instance holds it, forwards the link to it and answers false. A
    // socket left behind by a crashed instance (nobody answers) is removed and the lock taken.
    bool acquireOrForward(const QString& link);
    bool isHeld() const;
    // Stops listening so another process can take the lock; reacquire() takes it back.
    void release();
    bool reacquire();

    static constexpr int kForwardTimeoutMs = 2'000;

signals:
    // A link forwarded by a second start (empty: the user just started the client again).
    void linkReceived(const QString& link);

private:
    bool listen();
    void onConnection();
    QString m_name;
    std::unique_ptr<QLocalServer> m_server;
};
