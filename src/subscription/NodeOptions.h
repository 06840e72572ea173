#pragma once

#include <string>
#include <string_view>

#include <QExplicitlySharedDataPointer>
#include <QSharedData>

#include "foundation/Json.h"

// A node's protocol options (a JSON object), shared by the copies of a node until one of them changes its
// own: a list is copied whole wherever it must change apart from the one it came from (the shown list while
// a latency test writes its results), and the options are most of what a node holds. Reads as the object it
// holds; a change goes through edit(), which first gives this node a copy of its own when another shares it.
// One block per node holds the count and the object, 24 bytes beside the object's members.
class NodeOptions {
public:
    NodeOptions();  // the empty object, one block for every node without options
    NodeOptions(Json value);
    NodeOptions& operator=(Json value);

    const Json& json() const { return m_block->value; }
    operator const Json&() const { return m_block->value; }
    // The object to change, this node's own.
    Json& edit();

    bool is_object() const { return json().is_object(); }
    bool empty() const { return json().empty(); }
    size_t size() const { return json().size(); }
    bool contains(std::string_view key) const;
    // The member `key`, null when there is none (reading never adds it).
    const Json& operator[](std::string_view key) const;
    Json value(std::string_view key, const Json& fallback) const;
    std::string dump() const { return json().dump(); }

    bool operator==(const NodeOptions& other) const { return m_block == other.m_block || json() == other.json(); }

private:
    struct Block : QSharedData {
        explicit Block(Json v) : value(std::move(v)) {}
        Json value;
    };
    QExplicitlySharedDataPointer<Block> m_block;
};
