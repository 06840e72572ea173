#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QStringList>

#include "shell/l10n/AppLocalizations.h"

class QTranslator;

// The interface language of the running program: which catalogue is current, and the switch between
// them. A switch installs the new locale's translation into the application (so qsTrId in QML and
// qtTrId in C++ answer it), removes the old one, runs the retranslate hook the application registered
// (QQmlEngine::retranslate, which re-evaluates every binding that reads a text) and then tells
// listeners. Nothing is installed until the first apply() or switchTo(), so creating this object
// never touches the application; the application applies the language setting before it loads QML.
//
// Lives on the interface thread.
class AppLanguage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString localeName READ localeName NOTIFY changed)
    Q_PROPERTY(bool rightToLeft READ isRightToLeft NOTIFY changed)
    Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY changed)
    Q_PROPERTY(QStringList supportedLocales READ supportedLocales CONSTANT)

public:
    using RetranslateHook = std::function<void()>;

    AppLanguage();
    ~AppLanguage() override;

    static AppLanguage& instance();

    // Called after every switch, once the new translation is installed.
    void setRetranslateHook(RetranslateHook hook) { m_retranslate = std::move(hook); }

    const AppLocalizations& current() const { return m_current; }
    QString localeName() const { return m_current.localeName(); }
    bool isRightToLeft() const { return m_current.isRightToLeft(); }
    Qt::LayoutDirection layoutDirection() const { return m_current.layoutDirection(); }
    QStringList supportedLocales() const { return AppLocalizations::supportedLocales(); }

    // The catalogue locale for a language setting: a setting that names one of the supported locales
    // exactly ("zh_TW", not "zh-TW" or "ZH_TW") is that locale; anything else, "auto" and no setting
    // follow the system's preferred languages: the first that matches a supported locale by language
    // and region, else by language alone (Simplified for every Chinese but Taiwan's), else English.
    static QString resolve(const std::optional<QString>& setting, const QStringList& systemLanguages);

    // Resolves the setting against the system's languages and switches to the result.
    Q_INVOKABLE void apply(const QString& setting) { apply(std::optional<QString>(setting)); }
    void apply(const std::optional<QString>& setting);

    // Switches to one of supportedLocales(); false (and nothing changes) for any other name. Choosing
    // the current locale again changes nothing once its translation is installed.
    Q_INVOKABLE bool switchTo(const QString& localeName);

    // The system's preferred languages, most preferred first (QLocale::system().uiLanguages());
    // tests set their own list, an empty list returns to the system's.
    void setSystemLanguages(const QStringList& languages) { m_systemLanguages = languages; }
    QStringList systemLanguages() const;

signals:
    void changed();

private:
    AppLocalizations m_current;
    std::shared_ptr<QTranslator> m_installed;
    RetranslateHook m_retranslate;
    QStringList m_systemLanguages;
};
