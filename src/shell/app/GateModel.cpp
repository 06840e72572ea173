/*
 * Holds the gate's state for QML and emits the shared changed signal only when a state, release or
 * notice value really differs, so repeated calls are harmless.
 */
#include "shell/app/GateModel.h"

#include "shell/l10n/AppLocalizations.h"

GateModel::GateModel(QObject* parent) : QObject(parent) {}

QString GateModel::view() const
{
    // A running check outranks the session: checking with authenticated true still gives "splash".
    if (m_checking)
        return QStringLiteral("splash");
    return m_authenticated ? QStringLiteral("signedIn") : QStringLiteral("signIn");
}

void GateModel::setState(bool checking, bool authenticated)
{
    if (checking == m_checking && authenticated == m_authenticated)
        return;
    m_checking = checking;
    m_authenticated = authenticated;
    emit changed();
}

void GateModel::release()
{
    if (m_released)
        return;
    m_released = true;
    emit changed();
}

void GateModel::setTransportNotice(const QString& text)
{
    if (text == m_transportNotice)
        return;
    m_transportNotice = text;
    emit changed();
}

void GateModel::setViewUrls(const QUrl& signIn, const QUrl& signedIn)
{
    // The URL properties are CONSTANT and nothing is emitted here, so set them before QML reads
    // them.
    m_signInUrl = signIn;
    m_signedInUrl = signedIn;
}

QString GateModel::transportNoticeText(const QString& code)
{
    const AppLocalizations texts = AppLocalizations::isSupported(code) ? lookupAppLocalizations(code) : AppLocalizations::of();
    return texts.secureTransportFellBack();
}
