#pragma once

#include <optional>

#include <QObject>
#include <QSet>
#include <QStringList>

#include "foundation/Json.h"

// What the core's capabilities say about its geo databases (the IP database rd.bin and the site
// database rs.bin) and which of the site categories the rules need are missing.
struct GeoDiagStatus {
    bool ipDbLoaded = false;
    bool siteDbLoaded = false;
    int countryCount = 0;
    int categoryCount = 0;
    QStringList availableCategories;
    QStringList missingCategories;

    bool hasIssue() const { return !ipDbLoaded || !siteDbLoaded || !missingCategories.isEmpty(); }
    bool operator==(const GeoDiagStatus&) const = default;
};

// Holds the last geo-database diagnosis drawn from the core's capabilities and tells listeners when it
// changes; a repeated report with the same content changes nothing and logs nothing.
class GeoDiag : public QObject {
    Q_OBJECT

public:
    static GeoDiag& instance();

    // The site categories the routing rules rely on, in the order they are reported missing.
    static const QStringList& requiredCategories();

    std::optional<GeoDiagStatus> status() const { return m_status; }
    void evaluate(const Json& capabilities);

signals:
    void changed();

private:
    std::optional<GeoDiagStatus> m_status;
};
