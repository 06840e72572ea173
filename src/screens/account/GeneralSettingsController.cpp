/*
 * Asks the services for the three link addresses once, at construction, which lets the properties
 * be constant; an address without a source stays empty.
 */
#include "screens/account/GeneralSettingsController.h"

GeneralSettingsController::GeneralSettingsController(QObject* parent)
    : GeneralSettingsController(AccountScreensServices::current(), parent)
{
}

GeneralSettingsController::GeneralSettingsController(AccountScreensServices services, QObject* parent)
    : QObject(parent),
      m_help(services.helpUrl ? services.helpUrl() : QString()),
      m_terms(services.termsUrl ? services.termsUrl() : QString()),
      m_privacy(services.privacyUrl ? services.privacyUrl() : QString())
{
}
