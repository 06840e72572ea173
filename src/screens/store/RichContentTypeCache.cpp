/*
 * Pairs a hash for lookup with a list that remembers insertion order for eviction; both hold the
 * same keys.
 */
#include "screens/store/RichContentTypeCache.h"

RichContentTypeCache& RichContentTypeCache::instance()
{
    static RichContentTypeCache cache;
    return cache;
}

std::optional<RichContentType> RichContentTypeCache::find(const QString& text) const
{
    const auto it = m_types.constFind(text);
    if (it == m_types.constEnd())
        return std::nullopt;
    return *it;
}

void RichContentTypeCache::store(const QString& text, RichContentType type)
{
    // A known text only gets its type replaced. Appending it to m_order again would list the key
    // twice and break the match between the two containers.
    if (m_types.contains(text)) {
        m_types.insert(text, type);
        return;
    }
    if (m_order.size() >= kCapacity) {
        // At 100 entries the first 50 go, so storing one more text leaves 51.
        const qsizetype drop = m_order.size() / 2;
        for (qsizetype i = 0; i < drop; ++i)
            m_types.remove(m_order.at(i));
        m_order.remove(0, drop);
    }
    m_types.insert(text, type);
    m_order.append(text);
}

void RichContentTypeCache::clear()
{
    m_types.clear();
    m_order.clear();
}
