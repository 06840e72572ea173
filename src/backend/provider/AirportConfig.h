/*
 * Models the provider's settings as plain value structs: one top-level record that nests the
 * feature switches, the branding, the subscription settings and an optional announcement. Each
 * struct carries its own defaults and JSON conversion. The defaulted comparison covers all
 * members, so a new member joins it by itself, but fromJson and toJson must handle it too or the
 * round trip to an equal record breaks.
 */
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// The provider's self-description, as immutable values. Every reader goes through fromJson, which is strict
// about types: a value of the wrong JSON type fails the whole record (FormatError), while an absent key or a
// JSON null takes the member's default. toJson writes what fromJson reads back into an equal record.

struct AirportFeatures {
    bool enableRegister = true;
    bool enablePayment = true;
    bool enableInvite = true;
    qint64 maxDevices = 3;
    double latencyMultiplier = 1.0;
    bool enableCheckin = true;
    bool enableTransfer = false;
    bool emailVerify = false;
    bool recaptchaEnable = false;
    QString recaptchaSiteKey;

    static AirportFeatures fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const AirportFeatures&) const = default;
};

struct AirportBranding {
    QString appName = QStringLiteral("App");
    // An optional without a value means the provider sent none, which readers can tell apart from
    // an empty string. A plain member such as appName cannot show that difference.
    std::optional<QString> logoUrl;
    QString primaryColor = QStringLiteral("#A855F7");
    std::optional<QString> secondaryColor;
    std::optional<QString> accentColor;
    std::optional<QString> gradientStart;
    std::optional<QString> gradientEnd;
    std::optional<QString> surfaceColor;
    std::optional<QString> cardColor;
    std::optional<QString> sidebarColor;
    std::optional<QString> textPrimaryColor;
    std::optional<QString> textSecondaryColor;
    std::optional<QString> successColor;
    std::optional<QString> warningColor;
    std::optional<QString> errorColor;
    std::optional<QString> latencyLowColor;
    std::optional<QString> latencyMediumColor;
    std::optional<QString> latencyHighColor;
    QString buttonStyle = QStringLiteral("default");
    QString homeLayout = QStringLiteral("default");
    std::optional<QString> supportUrl;
    std::optional<QString> websiteUrl;
    std::optional<QString> telegramUrl;
    std::optional<QString> qqGroup;
    std::optional<QString> helpUrl;
    std::optional<QString> termsUrl;
    std::optional<QString> privacyUrl;

    static AirportBranding fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const AirportBranding&) const = default;
};

struct AirportSubscriptionSettings {
    qint64 updateInterval = 3600;
    QStringList formats{QStringLiteral("clash"), QStringLiteral("v2ray")};
    bool autoUpdate = true;

    static AirportSubscriptionSettings fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const AirportSubscriptionSettings&) const = default;
};

struct AirportAnnouncement {
    qint64 id = 0;
    QString content;
    std::optional<QString> title;
    qint64 updatedAt = 0;
    bool important = false;

    static AirportAnnouncement fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const AirportAnnouncement&) const = default;
};

struct AirportConfig {
    // AirportService::applyServiceConfig ignores a record whose id is empty or differs from the
    // current one.
    QString airportId;
    QString airportName;
    QString panelType = QStringLiteral("sspanel");
    // Decides whether a cached record may be used (AirportService::isUsableCachedDomain). Without
    // a value the cached copy is passed over.
    std::optional<QString> inviteDomain;
    QStringList dnsList;
    // An empty list leaves the domain manager as it is, because AirportService skips the
    // hand-over.
    QStringList apiDomains;
    AirportFeatures features;
    AirportBranding branding;
    AirportSubscriptionSettings subscription;
    // No value means no announcement, unlike a default-built record with id 0 and empty content.
    std::optional<AirportAnnouncement> announcement;

    static AirportConfig fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const AirportConfig&) const = default;
};
