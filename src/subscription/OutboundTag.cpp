#include "subscription/OutboundTag.h"

#include <mutex>

#include <QHash>
#include <QList>

namespace {

// The texts of another form than this client's tags, in the order first seen. They come from outside one at a
// time (a test, a hand-edited record): the table stays as small as they are few.
struct OtherTexts {
    std::mutex lock;
    QHash<QString, std::uint64_t> index;
    QList<QString> texts;
};

OtherTexts& otherTexts()
{
    static OtherTexts* table = new OtherTexts;  // outlives every node, whatever is destroyed first
    return *table;
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

}  // namespace

namespace {

// The tag of this client's own form ("p_" and 16 lower-case hex digits) as its bits.
std::optional<std::uint64_t> ownFormBits(const QString& tag)
{
    if (tag.size() != 18 || !tag.startsWith(QLatin1String("p_")))
        return std::nullopt;
    std::uint64_t bits = 0;
    for (qsizetype i = 2; i < 18; ++i) {
        const int d = hexDigit(tag.at(i));
        if (d < 0)
            return std::nullopt;
        bits = bits << 4 | std::uint64_t(d);
    }
    return bits;
}

}  // namespace

PackedTag PackedTag::of(const QString& tag)
{
    if (tag.isEmpty())
        return {};
    if (const auto bits = ownFormBits(tag))
        return ofBits(*bits);
    OtherTexts& table = otherTexts();
    const std::lock_guard guard(table.lock);
    auto it = table.index.constFind(tag);
    if (it == table.index.constEnd()) {
        it = table.index.insert(tag, std::uint64_t(table.texts.size()));
        table.texts.append(tag);
    }
    return PackedTag(*it, Kind::other);
}

std::optional<PackedTag> PackedTag::ifHeld(const QString& tag)
{
    if (tag.isEmpty())
        return std::nullopt;
    if (const auto bits = ownFormBits(tag))
        return ofBits(*bits);
    OtherTexts& table = otherTexts();
    const std::lock_guard guard(table.lock);
    const auto it = table.index.constFind(tag);
    if (it == table.index.constEnd())
        return std::nullopt;
    return PackedTag(*it, Kind::other);
}

QString PackedTag::text() const
{
    switch (m_kind) {
    case Kind::none:
        return {};
    case Kind::hex: {
        static const char digits[] = "0123456789abcdef";
        char out[18];
        out[0] = 'p';
        out[1] = '_';
        for (int i = 0; i < 16; ++i)
            out[2 + i] = digits[(m_bits >> (60 - 4 * i)) & 0xF];
        return QString::fromLatin1(out, sizeof out);
    }
    case Kind::other: {
        OtherTexts& table = otherTexts();
        const std::lock_guard guard(table.lock);
        return table.texts.at(qsizetype(m_bits));
    }
    }
    return {};
}
