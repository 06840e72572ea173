#pragma once

#include <memory>
#include <utility>

#include <QByteArray>
#include <QNetworkProxy>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroTask>

#include "common/TestSupport.h"
#include "foundation/Json.h"

namespace enginetest {
template <typename T>
QCoro::Task<std::optional<T>> catching(QCoro::Task<T>& task, std::exception_ptr& error)
{
    try {
        co_return co_await task;
    } catch (...) {
        error = std::current_exception();
        co_return std::nullopt;
    }
}
inline QCoro::Task<bool> catchingVoid(QCoro::Task<void>& task, std::exception_ptr& error)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    co_return true;
}
}  // namespace enginetest

// runTask for tasks that may throw: QCoro's blocking wait never finishes when the task raises, so the
// error is caught inside a coroutine and raised again here.
template <typename T>
T runTaskOrThrow(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    std::optional<T> result = runTask(enginetest::catching(task, error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
inline void runTaskOrThrow(QCoro::Task<void>&& task)
{
    std::exception_ptr error;
    runTask(enginetest::catchingVoid(task, error));
    if (error)
        std::rethrow_exception(error);
}

// A temporary application folder holding a copy of one stand-in core variant as "ozmcore.dll". Each
// copy is a separate file, so the process loads it as a fresh core with its own state.
class StandinAppFolder {
public:
    explicit StandinAppFolder(const QString& variantLibrary, const QString& relativeFolder = {});
    QString path() const { return m_dir.path(); }
    QString libraryPath() const { return m_library; }

private:
    QTemporaryDir m_dir;
    QString m_library;
};

// A tiny HTTP/1.1 server on 127.0.0.1 answering every request with the same body, then closing.
class LocalHttpServer {
public:
    explicit LocalHttpServer(QByteArray body);
    quint16 port() const { return m_server.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/page").arg(port()); }
    int requests() const { return m_requests; }

private:
    QTcpServer m_server;
    QByteArray m_body;
    int m_requests = 0;
};

// Two ports on 127.0.0.1 that were free a moment ago, never the same one, for a listener that takes them
// (a local proxy's two). A port that must stay closed is a ClosedPort.
std::pair<quint16, quint16> twoFreeLoopbackPorts();

// GET url through the proxy; answers the body, or an empty array on any failure.
QByteArray fetchThrough(const QNetworkProxy& proxy, const QString& url);

// Turns a stand-in fault switch on (value) or off (nullptr) inside one loaded copy of the core.
void setStandinFault(const QString& libraryPath, const char* name, const char* value);
