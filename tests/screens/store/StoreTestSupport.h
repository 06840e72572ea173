#pragma once

#include <deque>
#include <ostream>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "foundation/Errors.h"
#include "foundation/Json.h"
#include "screens/store/StoreCommerceServices.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/l10n/AppLocalizations.h"

// A panel in memory for the store's controllers: plans, methods, orders and a balance; it records every
// action it is sent and what the opener was asked to open.
struct FakeCommerce {
    QList<Json> plans;
    QList<Json> methods = defaultMethods();
    QList<Json> orders;
    std::optional<qint64> balanceCents = 0;
    QString payUrl;                    // what "plan.pay" answers for a method
    QString balancePayUrl;             // what it answers for the balance
    bool balancePayMarksPaid = true;   // whether paying from the balance changes the order's status
    bool openerSucceeds = true;
    bool failUserInfo = false;
    bool failMethods = false;
    bool failOrders = false;
    bool failCancel = false;
    QString acceptedCoupon = "DEMO10";
    bool couponCapability = true;
    bool cancelCapability = true;
    QStringList calls;
    QList<QUrl> opened;
    int orderCounter = 0;

    StoreCommerceServices services();
    // Assigned, not brace-initialised: a Json converts itself to a list, which would win the overload.
    static QList<Json> defaultMethods()
    {
        QList<Json> m;
        m.append(Json{{"id", 1}, {"name", "Demo Pay"}, {"payment", "demo"}, {"icon", ""}});
        return m;
    }
    Json* findOrder(const QString& tradeNo);
    static Json plan(qint64 id, const QString& name, Json prices, qint64 traffic = 100);
};

// English for one test, whatever the machine's language.
struct EnglishScope {
    EnglishScope() { AppLanguage::instance().switchTo("en"); }
};

inline QString text(const char* key) { return AppLocalizations::of().text(key); }
inline QString textWith(const char* key, const QStringList& args) { return AppLocalizations::of().format(key, args); }

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
