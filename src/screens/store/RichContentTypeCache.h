#pragma once

#include <optional>

#include <QHash>
#include <QList>
#include <QString>

#include "foundation/Enums.h"


// The process-wide memory of classified provider texts, keyed by the text itself (a hash key would let
// two different texts share a type). Kept in the order of first classification; when full, the oldest
// half goes. A hit never reorders.
class RichContentTypeCache {
public:
    static constexpr int kCapacity = 100;

    static RichContentTypeCache& instance();

    std::optional<RichContentType> find(const QString& text) const;
    void store(const QString& text, RichContentType type);
    int size() const { return int(m_order.size()); }
    void clear();

private:
    QHash<QString, RichContentType> m_types;
    QList<QString> m_order;
};
