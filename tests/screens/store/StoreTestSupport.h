#pragma once

#include <deque>
#include <ostream>
#include <optional>

#include <QList>
#include <QMap>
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
    // What "coupon.check" answers per accepted code (anything else is refused), as the local panel does:
    // DEMO10 takes 10 % off, DEMO3 takes 3.00 off. "plan.order" prices the order by the same reply.
    QMap<QString, Json> coupons = defaultCoupons();
    bool couponCapability = true;
    bool cancelCapability = true;
    QStringList calls;
    QList<QUrl> opened;
    QStringList copied;  // what was put on the clipboard
    int orderCounter = 0;

    StoreCommerceServices services();
    // Assigned, not brace-initialised: a Json converts itself to a list, which would win the overload.
    static QList<Json> defaultMethods()
    {
        QList<Json> m;
        m.append(Json{{"id", 1}, {"name", "Demo Pay"}, {"payment", "demo"}, {"icon", ""}});
        return m;
    }
    static QMap<QString, Json> defaultCoupons()
    {
        QMap<QString, Json> c;
        c.insert("DEMO10", Json{{"code", "DEMO10"}, {"type", 2}, {"value", 10}, {"name", "10% off"}});
        c.insert("DEMO3", Json{{"code", "DEMO3"}, {"type", 1}, {"value", 300}, {"name", "3.00 off"}});
        return c;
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
