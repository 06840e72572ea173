#pragma once

#include <QObject>

// A one-shot completion that a coroutine can await (with a time limit) while the work that fills it runs on
// by itself; the work may finish after the waiter gave up, and its result then simply goes unread.
class AwaitLatch : public QObject {
    Q_OBJECT
public:
    bool isSet() const { return m_set; }
    void set()
    {
        if (m_set)
            return;
        m_set = true;
        Q_EMIT fired();
    }

Q_SIGNALS:
    void fired();

private:
    bool m_set = false;
};
