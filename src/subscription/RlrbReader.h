#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

// The read cursor over one routing-rule cache blob: the bytes, a view over them and the current offset.
// Every read checks its bounds first and throws RoutingRulesBinaryDecodeException on a short blob, so a
// truncated or crafted file can never make a caller read past the end or size a buffer from a lie.
class RlrbReader {
public:
    explicit RlrbReader(QByteArray bytes);

    quint8 u8();
    quint16 u16();
    quint32 u32();
    qint64 i64();
    QByteArray bytes(qsizetype n);
    // A run of n bytes decoded as strict UTF-8 (a malformed sequence throws, it is not replaced).
    QString utf8(qsizetype n);

    // Throws the truncation error unless k more bytes are left.
    void require(qint64 k) const;

    qsizetype offset() const { return m_offset; }
    qsizetype remaining() const { return m_size - m_offset; }

private:
    QByteArray m_bytes;
    const unsigned char* m_view;
    qsizetype m_size;
    qsizetype m_offset = 0;
};
