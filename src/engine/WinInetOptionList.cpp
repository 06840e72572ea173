/*
 * Builds the native memory for one proxy change: a header pointing at three entries, two of which
 * point at text buffers. The constructor links them by raw address, so the pointers are valid only
 * while this object lives.
 */
#include "engine/WinInetOptionList.h"

#include <cstring>

WinInetOptionList::WinInetOptionList(bool enable, const QString& server, const QString& bypass)
    : m_server(utf16(server)), m_bypass(utf16(bypass)), m_options(new Option[3]), m_header(new Header)
{
    // Disabling changes just this flag; the server and bypass entries are still filled and the
    // count stays 3.
    m_options[0] = {kPerConnFlags, 0, enable ? kProxyTypeProxy : kProxyTypeDirect};
    m_options[1] = {kPerConnProxyServer, 0, std::uint64_t(reinterpret_cast<std::uintptr_t>(m_server.get()))};
    m_options[2] = {kPerConnProxyBypass, 0, std::uint64_t(reinterpret_cast<std::uintptr_t>(m_bypass.get()))};
    *m_header = {kHeaderSize, 0, 0, 3, 0, std::uint64_t(reinterpret_cast<std::uintptr_t>(m_options.get()))};
}

std::unique_ptr<char16_t[]> WinInetOptionList::utf16(const QString& text)
{
    // One unit more than the text, for the terminator: "abc" takes four units.
    auto buffer = std::make_unique<char16_t[]>(std::size_t(text.size()) + 1);
    std::memcpy(buffer.get(), text.utf16(), std::size_t(text.size()) * sizeof(char16_t));
    buffer[std::size_t(text.size())] = 0;
    return buffer;
}

QByteArray WinInetOptionList::headerBytes() const
{
    return QByteArray(reinterpret_cast<const char*>(m_header.get()), sizeof(Header));
}

QByteArray WinInetOptionList::optionBytes() const
{
    return QByteArray(reinterpret_cast<const char*>(m_options.get()), 3 * sizeof(Option));
}
