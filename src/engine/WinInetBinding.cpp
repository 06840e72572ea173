/*
 * Loads two system libraries on demand and calls one function from each to change the system proxy
 * and announce the change. Both public operations bind first, so callers need no set-up step, and
 * a successful proxy change ends in the announcement. The two function pointers are the shared
 * state: bound means both are set.
 */
#include "engine/WinInetBinding.h"

#include <cstdint>
#include <memory>

#include "engine/WinInetOptionList.h"
#include "foundation/Errors.h"
#include "foundation/ServiceSlot.h"

WinInetBinding& WinInetBinding::instance() { return ServiceSlot<WinInetBinding>::get(); }

void WinInetBinding::setLibraryNames(const QString& wininet, const QString& user32)
{
    m_wininetName = wininet;
    m_user32Name = user32;
    // Clearing the pointers makes isBound() false, so the next use loads again under the new
    // names. The old library objects stay held until that bind succeeds.
    m_setOption = nullptr;
    m_sendMessageTimeout = nullptr;
}

void WinInetBinding::bind()
{
    if (isBound())
        return;
    // Kept loaded (QLibrary does not unload on destruction) for the life of the process.
    auto wininet = std::make_unique<QLibrary>(m_wininetName);
    auto user32 = std::make_unique<QLibrary>(m_user32Name);
    const auto fail = [](const QString& why) { throw WindowsWinInetException(why); };
    if (!wininet->load())
        fail("cannot load " + m_wininetName + ".dll: " + wininet->errorString());
    if (!user32->load())
        fail("cannot load " + m_user32Name + ".dll: " + user32->errorString());
    auto setOption = reinterpret_cast<InternetSetOptionFn>(wininet->resolve("InternetSetOptionW"));
    auto sendMessage = reinterpret_cast<SendMessageTimeoutFn>(user32->resolve("SendMessageTimeoutW"));
    if (!setOption)
        fail("InternetSetOptionW not found in " + m_wininetName + ".dll");
    if (!sendMessage)
        fail("SendMessageTimeoutW not found in " + m_user32Name + ".dll");
    // Members are stored only once both functions are found; if user32 fails after wininet has
    // loaded, they keep their earlier values.
    m_wininet = std::move(wininet);
    m_user32 = std::move(user32);
    m_setOption = setOption;
    m_sendMessageTimeout = sendMessage;
}

void WinInetBinding::setPerConnectionProxy(bool enable, const QString& server, const QString& bypass)
{
    bind();
    // The call reads memory owned by this list, so it must stay in scope until the call returns.
    WinInetOptionList list(enable, server, bypass);
    if (!m_setOption(nullptr, kOptionPerConnectionOption, list.header(), WinInetOptionList::kHeaderSize))
        throw WindowsWinInetException("InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE");
    notifySettingsChanged();
}

void WinInetBinding::notifySettingsChanged()
{
    bind();
    void* const kBroadcast = reinterpret_cast<void*>(std::uintptr_t(0xFFFF));
    constexpr unsigned kSettingChange = 0x001A;
    constexpr unsigned kAbortIfHung = 2;
    const QString path = QString::fromLatin1(kInternetSettingsPath);
    auto text = std::make_unique<char16_t[]>(std::size_t(path.size()) + 1);
    std::copy(path.utf16(), path.utf16() + path.size(), text.get());
    text[std::size_t(path.size())] = 0;
    auto resultCell = std::make_unique<std::uintptr_t>(0);
    m_setOption(nullptr, kOptionSettingsChanged, nullptr, 0);
    m_setOption(nullptr, kOptionRefresh, nullptr, 0);
    // The timeout applies to each window in turn, so a broadcast can take longer than 5000 ms in
    // all. The result is ignored: a window that does not answer is no error here.
    m_sendMessageTimeout(kBroadcast, kSettingChange, 0, text.get(), kAbortIfHung, 5000, resultCell.get());
    m_setOption(nullptr, kOptionSettingsChanged, nullptr, 0);
    m_setOption(nullptr, kOptionRefresh, nullptr, 0);
}
