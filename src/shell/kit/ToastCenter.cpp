/*
 * Filters toasts through a history of kind and text with the time each was last shown, and emits a
 * signal for those let through. It also maps a kind to its icon and colours, treating unknown
 * kinds as information.
 */
#include "shell/kit/ToastCenter.h"

#include <QJSEngine>

#include "foundation/Clock.h"
#include "shell/kit/Theme.h"

ToastCenter& ToastCenter::instance()
{
    static ToastCenter* center = new ToastCenter();
    return *center;
}

ToastCenter* ToastCenter::create(QQmlEngine*, QJSEngine*)
{
    QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
    return &instance();
}

bool ToastCenter::showToast(const QString& text, int type)
{
    // The kind is part of the key, so the same text as a warning and as an error counts as two
    // toasts.
    const QString key = QString::number(type) + QLatin1Char('|') + text;
    const qint64 now = Clock::nowUs();
    int found = -1;
    for (int i = 0; i < m_toastHistory.size(); ++i)
        if (m_toastHistory[i].first == key)
            found = i;
    // A refused toast does not renew its time: shown at 0 s and refused at 29 s, it is shown again
    // at 30 s.
    if (found >= 0 && now - m_toastHistory[found].second < kRepeatAfterUs)
        return false;
    if (found >= 0)
        m_toastHistory[found].second = now;  // keeps its place: a map updates in place
    else
        m_toastHistory.append({key, now});
    // The 33rd entry triggers a pruning that removes only expired ones, so the list can stay
    // longer while many are recent. The entry just written has age zero and survives.
    if (m_toastHistory.size() > kPruneAbove)
        m_toastHistory.removeIf([now](const QPair<QString, qint64>& e) { return now - e.second >= kRepeatAfterUs; });
    emit toast(text, type);
    return true;
}

QString ToastCenter::iconOf(int type) const
{
    switch (type) {
    case Success: return QStringLiteral("check_circle");
    case Error: return QStringLiteral("error");
    case Warning: return QStringLiteral("warning");
    default: return QStringLiteral("info");
    }
}

QColor ToastCenter::backgroundOf(int type) const
{
    const Theme& t = Theme::instance();
    switch (type) {
    case Success: return t.successBackground();
    // The error colours are literals chosen by isLightTheme, so they switch at once while the
    // other kinds' colours blend during a theme animation. The dark one is red at alpha 26 of 255.
    case Error: return QColor::fromRgba(t.isLightTheme() ? 0xFFFEE2E2 : 0x1AEF4444);
    case Warning: return t.warningBackground();
    default: return t.infoBackground();
    }
}

QColor ToastCenter::borderOf(int type) const
{
    const Theme& t = Theme::instance();
    switch (type) {
    case Success: return t.successBorder();
    case Error: return QColor::fromRgba(t.isLightTheme() ? 0xFFFCA5A5 : 0x4DEF4444);
    case Warning: return t.warningBorder();
    default: return t.infoBorder();
    }
}

QColor ToastCenter::foregroundOf(int type) const
{
    const Theme& t = Theme::instance();
    switch (type) {
    case Success: return t.successForeground();
    case Error: return QColor::fromRgba(t.isLightTheme() ? 0xFFDC2626 : 0xFFF87171);
    case Warning: return t.warningForeground();
    default: return t.infoForeground();
    }
}
