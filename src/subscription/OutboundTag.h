#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QString>

// An outbound tag as node lists hold it, one per node: in 16 bytes and no allocation. Every tag this client
// makes is "p_" and 16 lower-case hex digits, held as the 64-bit value they spell; a text of any other form
// (handed in from outside) is held by its place in a table the process keeps, so that every text reads back
// as given. An empty text is no tag.
class PackedTag {
public:
    PackedTag() = default;
    static PackedTag of(const QString& tag);
    // The packed form of a text only when some node can carry it: any tag of this client's form, or another
    // text already held. For texts that only look nodes up (a core's traffic report, a selection asked
    // for): they never grow the table, so a report of ever new names costs no memory.
    static std::optional<PackedTag> ifHeld(const QString& tag);
    // "p_" and the 16 hex digits of `bits`, most significant first.
    static PackedTag ofBits(std::uint64_t bits) { return PackedTag(bits, Kind::hex); }

    bool isEmpty() const { return m_kind == Kind::none; }
    QString text() const;
    bool operator==(const PackedTag&) const = default;
    friend std::size_t qHash(const PackedTag& tag, std::size_t seed = 0) noexcept
    {
        return std::size_t(tag.m_bits ^ (std::uint64_t(tag.m_kind) << 62)) ^ seed;
    }

private:
    enum class Kind : std::uint8_t { none, hex, other };
    PackedTag(std::uint64_t bits, Kind kind) : m_bits(bits), m_kind(kind) {}
    std::uint64_t m_bits = 0;
    Kind m_kind = Kind::none;
};
