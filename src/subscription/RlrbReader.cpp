/*
 * Reads little-endian integers, raw byte runs and strict UTF-8 text from a blob it owns, moving
 * one offset forward. Each read calls require before touching the view and moves the offset only
 * once its checks pass, so a failed read leaves the position where it was. There is no way back,
 * so callers must read fields in the order they were written.
 */
#include "subscription/RlrbReader.h"

#include "foundation/Errors.h"

namespace {

// Index of the first byte that breaks strict UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF included), or -1 when the run is well formed.
qsizetype firstUtf8Error(const unsigned char* p, qsizetype n)
{
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        // The range of the second byte is narrowed per lead byte. E0 80 would start an overlong
        // form, ED A0 a surrogate and F4 90 the code point U+110000; each falls outside its range.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        // Tested before the following bytes are read; a sequence cut off by the end of the run is
        // reported at its lead byte.
        if (i + len > n)
            return i;
        if (p[i + 1] < lo || p[i + 1] > hi)
            return i;
        for (int k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return i;
        i += len;
    }
    return -1;
}

}  // namespace

// The view points into the member, which is initialised first by declaration order and not
// modified later, so the pointer stays valid.
RlrbReader::RlrbReader(QByteArray bytes)
    : m_bytes(std::move(bytes)),
      m_view(reinterpret_cast<const unsigned char*>(m_bytes.constData())),
      m_size(m_bytes.size())
{
}

// The sum is taken in 64 bits, so twice a full 32-bit count cannot overflow it.
void RlrbReader::require(qint64 k) const
{
    if (k < 0 || qint64(m_offset) + k > qint64(m_size))
        throw RoutingRulesBinaryDecodeException(QStringLiteral("truncated at offset %1 (need %2, have %3)")
                                                    .arg(m_offset)
                                                    .arg(k)
                                                    .arg(m_size - m_offset));
}

quint8 RlrbReader::u8()
{
    require(1);
    return m_view[m_offset++];
}

quint16 RlrbReader::u16()
{
    require(2);
    const quint16 v = quint16(m_view[m_offset]) | quint16(m_view[m_offset + 1]) << 8;
    m_offset += 2;
    return v;
}

namespace {

// Starts at the last, most significant byte: 01 02 00 00 gives 0x0201, or 513. The count may be at
// most 8.
quint64 littleEndian(const quint8* bytes, int count)
{
    quint64 v = 0;
    for (int i = count - 1; i >= 0; --i)
        v = (v << 8) | bytes[i];
    return v;
}

}  // namespace

quint32 RlrbReader::u32()
{
    require(4);
    const auto v = quint32(littleEndian(m_view + m_offset, 4));
    m_offset += 4;
    return v;
}

qint64 RlrbReader::i64()
{
    require(8);
    const auto v = qint64(littleEndian(m_view + m_offset, 8));
    m_offset += 8;
    return v;
}

QByteArray RlrbReader::bytes(qsizetype n)
{
    require(n);
    QByteArray out(reinterpret_cast<const char*>(m_view + m_offset), n);
    m_offset += n;
    return out;
}

QString RlrbReader::utf8(qsizetype n)
{
    require(n);
    const qsizetype start = m_offset;
    const qsizetype bad = firstUtf8Error(m_view + start, n);
    // The index found is relative to the run, so start is added to report the offset in the whole
    // blob.
    if (bad >= 0)
        throw FormatError(QStringLiteral("Invalid UTF-8 byte (at offset %1)").arg(start + bad));
    m_offset += n;
    return QString::fromUtf8(reinterpret_cast<const char*>(m_view + start), n);
}
