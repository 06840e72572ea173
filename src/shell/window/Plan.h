#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// One plan the provider's panel sells, as every plan screen reads it. Prices are integers in hundredths
// of the currency unit; the traffic allowance is whole gigabytes.
class Plan {
public:
    qint64 id = 0;
    QString name;
    qint64 transferEnable = 0;
    std::optional<QString> content;
    std::optional<qint64> monthPrice;
    std::optional<qint64> quarterPrice;
    std::optional<qint64> halfYearPrice;
    std::optional<qint64> yearPrice;
    std::optional<qint64> twoYearPrice;
    std::optional<qint64> threeYearPrice;
    std::optional<qint64> onetimePrice;

    // The strict parse of a normalised plan item; throws FormatError when a field has the wrong type
    // (a real such as 10.0 or a number sent as text is not an integer).
    static Plan fromJson(const Json& item);
    // The fallback list loaders use when fromJson fails: id, name, traffic, the four short periods and
    // the content only. Throws FormatError on a wrong type among those.
    static Plan fromJsonReduced(const Json& item);

    std::optional<qint64> priceField(const QString& periodKey) const;
};

// A text of the interface by its catalogue key; the default reads the current interface language.
using PlanTexts = std::function<QString(const char* key)>;
PlanTexts currentPlanTexts();

// The seven period keys, in the order every list of periods follows.
const QStringList& planPeriodKeys();

// The periods whose price is present and above 0, in period order.
QStringList availablePricePeriods(const Plan& plan);
// The price of a period in hundredths; 0 for an absent price or an unknown key.
qint64 priceForPeriod(const Plan& plan, const QString& periodKey);
// The localised name of a period; an unknown key comes back unchanged.
QString periodLabel(const QString& periodKey, const PlanTexts& texts);

struct PlanDisplayPrice {
    double price = 0.0;  // currency units
    QString period;      // the per-period unit text
};
// The headline price of a plan card: the first offered period in period order. Plans sold only for two
// or three years are shown with that price, not as free.
PlanDisplayPrice planDisplayPrice(const Plan& plan, const PlanTexts& texts);

// "0 GB", "500 GB", "1 TB", "1.5 TB", "2.0 TB".
QString formatPlanTraffic(qint64 gigabytes);
