/*
 * Implements options shared between node copies: reads go to the common block, assignment puts a
 * new block in place, and edit() detaches first so that other copies keep their values.
 */
#include "subscription/NodeOptions.h"

NodeOptions::NodeOptions()
{
    static const QExplicitlySharedDataPointer<Block> empty(new Block(Json::object()));
    m_block = empty;
}

NodeOptions::NodeOptions(Json value) : m_block(new Block(std::move(value))) {}

NodeOptions& NodeOptions::operator=(Json value)
{
    m_block = QExplicitlySharedDataPointer<Block>(new Block(std::move(value)));
    return *this;
}

Json& NodeOptions::edit()
{
    m_block.detach();
    return m_block->value;
}

bool NodeOptions::contains(std::string_view key) const
{
    return json().is_object() && json().contains(std::string(key));
}

const Json& NodeOptions::operator[](std::string_view key) const
{
    static const Json null;
    if (!json().is_object())
        return null;
    const auto it = json().find(std::string(key));
    return it == json().end() ? null : *it;
}

Json NodeOptions::value(std::string_view key, const Json& fallback) const
{
    const Json& member = (*this)[key];
    // operator[] gives null for a stored null and for a missing key alike; contains() separates
    // them, so only the missing key gets the fallback.
    return member.is_null() && !contains(key) ? fallback : member;
}
