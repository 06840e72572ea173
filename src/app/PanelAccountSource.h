#pragma once

#include "shell/window/AccountDataController.h"

class PanelApi;

// The account figures' source over the panel: the subscription record ("user.info" with "user.sub"),
// the user record and the normalised plan list. The subscription record also goes into the in-memory
// API cache, where the profile page looks first.
class PanelAccountSource : public AccountDataSource {
public:
    explicit PanelAccountSource(PanelApi* panel = nullptr) : m_panel(panel) {}  // null: the process-wide one

    QCoro::Task<AccountSubscription> fetchSubscription() override;
    QCoro::Task<AccountUser> fetchUser() override;
    QCoro::Task<QList<Json>> fetchPlanItems() override;

private:
    PanelApi& panel() const;

    PanelApi* m_panel;
};
