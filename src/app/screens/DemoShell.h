#pragma once

#include <memory>

#include <QList>

#include "subscription/ServerNode.h"

class AccountDataController;
class ConnectionMixin;
class NodeListController;
class RootShellNewState;

// A signed-in shell over made-up services for the pictures: a dozen nodes with latencies, a plan half
// used, a connection that succeeds at once and counts traffic. Nothing leaves the process.
class DemoShell {
public:
    DemoShell();
    ~DemoShell();

    RootShellNewState* shell() const { return m_shell.get(); }
    ConnectionMixin* connection() const { return m_connection.get(); }
    NodeListController* nodeList() const { return m_nodeList.get(); }
    AccountDataController* account() const { return m_account.get(); }

    static QList<ServerNode> demoNodes();
    // Loads the nodes and the account figures; runs the event loop until both are there.
    void load();

private:
    struct Backends;
    std::unique_ptr<Backends> m_backends;
    std::unique_ptr<ConnectionMixin> m_connection;
    std::unique_ptr<NodeListController> m_nodeList;
    std::unique_ptr<AccountDataController> m_account;
    std::unique_ptr<RootShellNewState> m_shell;
};
