#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QString>

// The per-connection option list that InternetSetOptionW takes for the default connection, in the
// 64-bit layout: three 16-byte option entries (flags, proxy server, bypass) and the 32-byte list header.
// Owns all four native blocks (the entries, the header and the two UTF-16 strings) for one call; they
// are released with the object, whether the call succeeded or not.
class WinInetOptionList {
public:
    static constexpr std::uint32_t kPerConnFlags = 1;
    static constexpr std::uint32_t kPerConnProxyServer = 2;
    static constexpr std::uint32_t kPerConnProxyBypass = 3;
    static constexpr std::uint64_t kProxyTypeDirect = 1;
    static constexpr std::uint64_t kProxyTypeProxy = 2;
    static constexpr std::uint32_t kHeaderSize = 32;
    static constexpr std::uint32_t kOptionSize = 16;

    WinInetOptionList(bool enable, const QString& server, const QString& bypass);
    WinInetOptionList(const WinInetOptionList&) = delete;
    WinInetOptionList& operator=(const WinInetOptionList&) = delete;

    // The list header: what the call's buffer argument points at.
    void* header() const { return m_header.get(); }
    // The bytes of the header and of the option entries as the call sees them (pointers included).
    QByteArray headerBytes() const;
    QByteArray optionBytes() const;
    const char16_t* serverText() const { return m_server.get(); }
    const char16_t* bypassText() const { return m_bypass.get(); }

private:
    struct Option {
        std::uint32_t option;
        std::uint32_t padding;
        std::uint64_t value;
    };
    struct Header {
        std::uint32_t size;
        std::uint32_t padding;
        std::uint64_t connection;
        std::uint32_t optionCount;
        std::uint32_t optionError;
        std::uint64_t options;
    };
    static_assert(sizeof(Option) == 16 && sizeof(Header) == 32);

    static std::unique_ptr<char16_t[]> utf16(const QString& text);

    std::unique_ptr<char16_t[]> m_server;
    std::unique_ptr<char16_t[]> m_bypass;
    std::unique_ptr<Option[]> m_options;
    std::unique_ptr<Header> m_header;
};
