#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "screens/account/AccountScreensServices.h"

// What the general settings page shows beyond the shell's own state: the provider's link addresses
// (shown as the tiles' subtitles; opening them goes through the shell's URL filter).
class GeneralSettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString termsUrl READ termsUrl CONSTANT)
    Q_PROPERTY(QString privacyUrl READ privacyUrl CONSTANT)
    Q_PROPERTY(bool hasLinks READ hasLinks CONSTANT)

public:
    explicit GeneralSettingsController(QObject* parent = nullptr);
    explicit GeneralSettingsController(AccountScreensServices services, QObject* parent = nullptr);

    QString helpUrl() const { return m_help; }
    QString termsUrl() const { return m_terms; }
    QString privacyUrl() const { return m_privacy; }
    bool hasLinks() const { return !m_help.isEmpty() || !m_terms.isEmpty() || !m_privacy.isEmpty(); }

    // The entrance delay of the n-th shown link tile (0-based): 375, 425, 475 ms.
    Q_INVOKABLE static int linkDelay(int shownIndex) { return 375 + 50 * shownIndex; }

private:
    QString m_help;
    QString m_terms;
    QString m_privacy;
};
