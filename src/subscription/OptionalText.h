#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include <QString>

// A text that may be absent, in the size of one QString: what std::optional<QString> says, without its flag
// and padding (8 bytes of every node a list holds, for each optional field). Absence is the null text; a
// present text is never null (an empty one is held as the empty, non-null text), so every text reads back
// as given, the empty one included. Reads and writes as std::optional<QString> does, and converts to and
// from it.
class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(const QString& text) : m_text(present(text)) {}
    OptionalText(QString&& text) : m_text(present(std::move(text))) {}
    // A literal or a view, as a QString would take it.
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, QString> && !std::same_as<std::remove_cvref_t<T>, OptionalText>
                 && !std::same_as<std::remove_cvref_t<T>, std::nullopt_t>
                 && !std::same_as<std::remove_cvref_t<T>, std::optional<QString>> && std::constructible_from<QString, T>)
    OptionalText(T&& text) : m_text(present(QString(std::forward<T>(text))))
    {
    }
    OptionalText(const std::optional<QString>& text) : m_text(text ? present(*text) : QString()) {}
    OptionalText(std::optional<QString>&& text) : m_text(text ? present(std::move(*text)) : QString()) {}

    OptionalText& operator=(std::nullopt_t) noexcept
    {
        m_text = QString();
        return *this;
    }

    bool has_value() const noexcept { return !m_text.isNull(); }
    explicit operator bool() const noexcept { return has_value(); }
    const QString& operator*() const noexcept { return m_text; }
    const QString* operator->() const noexcept { return &m_text; }
    const QString& value() const
    {
        if (!has_value())
            throw std::bad_optional_access();
        return m_text;
    }
    template <class U>
    QString value_or(U&& fallback) const
    {
        return has_value() ? m_text : QString(std::forward<U>(fallback));
    }
    void reset() noexcept { m_text = QString(); }

    operator std::optional<QString>() const { return has_value() ? std::optional<QString>(m_text) : std::nullopt; }

    friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept { return a.m_text.isNull() == b.m_text.isNull() && a.m_text == b.m_text; }
    friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalText& a, const std::optional<QString>& b) noexcept
    {
        return a.has_value() == b.has_value() && (!b || a.m_text == *b);
    }
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, OptionalText> && !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>
                 && !std::same_as<std::remove_cvref_t<U>, std::optional<QString>>
                 && requires(const QString& s, const U& u) { { s == u } -> std::convertible_to<bool>; })
    friend bool operator==(const OptionalText& a, const U& b)
    {
        return a.has_value() && a.m_text == b;
    }

private:
    static QString present(QString text)
    {
        if (text.isNull())
            return QString(QLatin1StringView(""));
        return text;
    }

    QString m_text;
};
