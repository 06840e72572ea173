#pragma once

#include <functional>

#include <QString>

#include <QCoroTask>

#include "backend/account/QuickLoginLink.h"
#include "foundation/Json.h"

class AirportService;
class EncryptedHttpException;
class KeyManager;
class PanelApi;
class QuickLoginException;

struct QuickLoginResult {
    QString email;  // empty when the backend sent none
};

// Runs the two quick-login operations against the backend: the token login (a one-time token another,
// signed-in device issued) and the confirmation of another desktop's QR sign-in. Holds only its creation
// values; one per authentication gate.
class QuickLoginService {
public:
    using TokenLoginCall = std::function<QCoro::Task<Json>(QString token, QString airportId)>;
    using ConfirmDesktopCall = std::function<QCoro::Task<void>(QString sid, QString airportId)>;

    struct Services {
        PanelApi* api = nullptr;  // each null = the process-wide one
        KeyManager* keys = nullptr;
        AirportService* airport = nullptr;
    };

    QuickLoginService();
    explicit QuickLoginService(Services services);

    QuickLoginResult resultOf(const Json& userMap) const;
    QCoro::Task<QuickLoginResult> tokenLogin(QString linkText);
    QCoro::Task<void> confirmDesktop(QString linkText);
    static QuickLoginException mapBackendError(const EncryptedHttpException& error);

    bool editionLocked() const { return m_editionLocked; }
    QString editionAirportId() const { return m_editionAirportId; }
    // Tests: replace the two backend calls and, optionally, the configuration refresh after a token login.
    void setCalls(TokenLoginCall tokenLogin, ConfirmDesktopCall confirmDesktop,
                  std::function<QCoro::Task<void>()> refreshAirport = {})
    {
        m_tokenLoginCall = std::move(tokenLogin);
        m_confirmDesktopCall = std::move(confirmDesktop);
        m_refreshAirport = std::move(refreshAirport);
    }
    void setEdition(bool locked, QString airportId) { m_editionLocked = locked; m_editionAirportId = airportId.trimmed(); }

private:
    KeyManager& keys() const;
    AirportService& airport() const;

    Services m_services;
    TokenLoginCall m_tokenLoginCall;
    ConfirmDesktopCall m_confirmDesktopCall;
    std::function<QCoro::Task<void>()> m_refreshAirport;  // empty: AirportService::refreshConfig
    bool m_editionLocked = true;
    QString m_editionAirportId;
};
