#pragma once

#include <QString>

#include "foundation/Errors.h"

// A recorded system-proxy state that could not be put back. When the client's own proxy could at
// least be cleared, the system is usable again (a direct connection) and the record is gone; when even
// that failed, the record is kept so the next disable or start-up tries again.
class ProxyStateRecoveryError : public AppError {
public:
    ProxyStateRecoveryError(QString message, bool ownedProxyCleared)
        : m_message(std::move(message)), m_ownedProxyCleared(ownedProxyCleared) {}
    QString message() const { return m_message; }
    bool ownedProxyCleared() const { return m_ownedProxyCleared; }
    QString toString() const override { return "ProxyStateRecoveryError: " + m_message; }

private:
    QString m_message;
    bool m_ownedProxyCleared;
};
