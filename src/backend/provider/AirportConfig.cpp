/*
 * Converts a provider's configuration between JSON and nested structs. Reading starts from
 * default-constructed structs and overwrites a member only when its key is present and not null,
 * so a partial document keeps the defaults for the rest. The read helpers look keys up through one
 * function and throw a FormatError on a type they do not accept, which abandons the whole read.
 * Writing builds a new object, leaves out unset optionals and uses one name per value even where
 * reading accepts two.
 */
#include "backend/provider/AirportConfig.h"

#include "foundation/Errors.h"

namespace {

// The value under the first key that is present and not null, or nullptr.
const Json* pick(const Json& object, std::initializer_list<const char*> keys)
{
    // Checked before any lookup, so an array or a text passed to a fromJson is refused here
    // instead of being read as all defaults.
    if (!object.is_object())
        throw FormatError("expected a JSON object");
    for (const char* key : keys) {
        auto it = object.find(key);
        // A null does not stop the search: with "service_id" null and "airport_id" set to "a1",
        // the second key supplies the value. The returned pointer refers into the object, so it is
        // valid only while that object lives unchanged.
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

[[noreturn]] void wrongType(const char* key, const char* want)
{
    throw FormatError(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(want)));
}

void readText(const Json& o, std::initializer_list<const char*> keys, QString& out)
{
    if (const Json* v = pick(o, keys)) {
        // The error names the first key of the list even when the value came from a later one: a
        // number under "airport_id" is reported as "service_id".
        if (!v->is_string())
            wrongType(*keys.begin(), "a text");
        out = QString::fromStdString(v->get<std::string>());
    }
}

// An absent or null key leaves the optional as it was, while an empty text sets it, so the two
// cases stay distinguishable.
void readOptText(const Json& o, std::initializer_list<const char*> keys, std::optional<QString>& out)
{
    if (const Json* v = pick(o, keys)) {
        if (!v->is_string())
            wrongType(*keys.begin(), "a text");
        out = QString::fromStdString(v->get<std::string>());
    }
}

void readBool(const Json& o, const char* key, bool& out)
{
    if (const Json* v = pick(o, {key})) {
        // Numbers are not converted: 0 and 1 are refused like any other type.
        if (!v->is_boolean())
            wrongType(key, "true or false");
        out = v->get<bool>();
    }
}

void readInt(const Json& o, const char* key, qint64& out)
{
    if (const Json* v = pick(o, {key})) {
        // A number written with a fraction is refused even when it is whole, so 3 passes and 3.0
        // does not.
        if (!v->is_number_integer())
            wrongType(key, "an integer");
        out = v->get<qint64>();
    }
}

void readList(const Json& o, const char* key, QStringList& out)
{
    if (const Json* v = pick(o, {key})) {
        if (!v->is_array())
            wrongType(key, "a list of texts");
        // Items are collected aside so that the target is replaced as a whole, and only after each
        // item proved to be a text. A present but empty list replaces the default; a null inside
        // the list is an error.
        QStringList list;
        for (const auto& item : *v) {
            if (!item.is_string())
                wrongType(key, "a list of texts");
            list << QString::fromStdString(item.get<std::string>());
        }
        out = list;
    }
}

// Returns a copy of the nested object, or an empty object when the key is absent or null. The
// nested fromJson then finds no keys and yields its defaults, so callers need no separate case for
// a missing section.
Json sub(const Json& o, const char* key)
{
    const Json* v = pick(o, {key});
    if (!v)
        return Json::object();
    if (!v->is_object())
        wrongType(key, "an object");
    return *v;
}

Json listJson(const QStringList& list)
{
    Json a = Json::array();
    for (const auto& s : list)
        a.push_back(s.toStdString());
    return a;
}

void putOpt(Json& o, const char* key, const std::optional<QString>& v)
{
    // An unset value leaves the key out instead of writing null.
    if (v)
        o[key] = v->toStdString();
}

}  // namespace

AirportFeatures AirportFeatures::fromJson(const Json& o)
{
    AirportFeatures f;
    readBool(o, "enable_register", f.enableRegister);
    readBool(o, "enable_payment", f.enablePayment);
    readBool(o, "enable_invite", f.enableInvite);
    readInt(o, "max_devices", f.maxDevices);
    if (const Json* v = pick(o, {"latency_multiplier"})) {
        // Integers are accepted here as well and widened, so 2 is read as 2.0.
        if (!v->is_number())
            wrongType("latency_multiplier", "a number");
        f.latencyMultiplier = v->get<double>();
    }
    readBool(o, "enable_checkin", f.enableCheckin);
    readBool(o, "enable_transfer", f.enableTransfer);
    readBool(o, "email_verify", f.emailVerify);
    readBool(o, "recaptcha_enable", f.recaptchaEnable);
    // Unlike the other texts, this one accepts any non-null type: what is not a text is turned
    // into one instead of raising an error.
    if (const Json* v = pick(o, {"recaptcha_site_key"}))
        f.recaptchaSiteKey = v->is_string() ? QString::fromStdString(v->get<std::string>()) : json::toText(*v);
    return f;
}

Json AirportFeatures::toJson() const
{
    Json o = Json::object();
    o["enable_register"] = enableRegister;
    o["enable_payment"] = enablePayment;
    o["enable_invite"] = enableInvite;
    o["max_devices"] = maxDevices;
    o["latency_multiplier"] = latencyMultiplier;
    o["enable_checkin"] = enableCheckin;
    o["enable_transfer"] = enableTransfer;
    o["email_verify"] = emailVerify;
    o["recaptcha_enable"] = recaptchaEnable;
    o["recaptcha_site_key"] = recaptchaSiteKey.toStdString();
    return o;
}

namespace {
// Branding members in declaration order, so reader and writer cannot drift apart.
struct BrandingField {
    const char* key;
    // Exactly one of the two member pointers is set in each row, and it decides how the member is
    // read and written. A row with neither would make both loops dereference a null member
    // pointer.
    std::optional<QString> AirportBranding::*optional;
    QString AirportBranding::*text;
};
// A new row is enough to have a member both read and written. Rows with a text pointer are for
// members that always hold a value; the others may be unset.
const BrandingField kBranding[] = {
    {"app_name", nullptr, &AirportBranding::appName},
    {"logo_url", &AirportBranding::logoUrl, nullptr},
    {"primary_color", nullptr, &AirportBranding::primaryColor},
    {"secondary_color", &AirportBranding::secondaryColor, nullptr},
    {"accent_color", &AirportBranding::accentColor, nullptr},
    {"gradient_start", &AirportBranding::gradientStart, nullptr},
    {"gradient_end", &AirportBranding::gradientEnd, nullptr},
    {"surface_color", &AirportBranding::surfaceColor, nullptr},
    {"card_color", &AirportBranding::cardColor, nullptr},
    {"sidebar_color", &AirportBranding::sidebarColor, nullptr},
    {"text_primary_color", &AirportBranding::textPrimaryColor, nullptr},
    {"text_secondary_color", &AirportBranding::textSecondaryColor, nullptr},
    {"success_color", &AirportBranding::successColor, nullptr},
    {"warning_color", &AirportBranding::warningColor, nullptr},
    {"error_color", &AirportBranding::errorColor, nullptr},
    {"latency_low_color", &AirportBranding::latencyLowColor, nullptr},
    {"latency_medium_color", &AirportBranding::latencyMediumColor, nullptr},
    {"latency_high_color", &AirportBranding::latencyHighColor, nullptr},
    {"button_style", nullptr, &AirportBranding::buttonStyle},
    {"home_layout", nullptr, &AirportBranding::homeLayout},
    {"support_url", &AirportBranding::supportUrl, nullptr},
    {"website_url", &AirportBranding::websiteUrl, nullptr},
    {"telegram_url", &AirportBranding::telegramUrl, nullptr},
    {"qq_group", &AirportBranding::qqGroup, nullptr},
    {"help_url", &AirportBranding::helpUrl, nullptr},
    {"terms_url", &AirportBranding::termsUrl, nullptr},
    {"privacy_url", &AirportBranding::privacyUrl, nullptr},
};
}  // namespace

AirportBranding AirportBranding::fromJson(const Json& o)
{
    AirportBranding b;
    for (const auto& f : kBranding) {
        if (f.text)
            readText(o, {f.key}, b.*(f.text));
        else
            readOptText(o, {f.key}, b.*(f.optional));
    }
    return b;
}

Json AirportBranding::toJson() const
{
    Json o = Json::object();
    for (const auto& f : kBranding) {
        // Plain texts are written even when empty, whereas unset optionals leave no key. An empty
        // plain text therefore reads back as empty rather than as its default.
        if (f.text)
            o[f.key] = (this->*(f.text)).toStdString();
        else
            putOpt(o, f.key, this->*(f.optional));
    }
    return o;
}

AirportSubscriptionSettings AirportSubscriptionSettings::fromJson(const Json& o)
{
    AirportSubscriptionSettings s;
    readInt(o, "update_interval", s.updateInterval);
    readList(o, "formats", s.formats);
    readBool(o, "auto_update", s.autoUpdate);
    return s;
}

Json AirportSubscriptionSettings::toJson() const
{
    Json o = Json::object();
    o["update_interval"] = updateInterval;
    // Written even when empty, so that reading it back gives an empty list and not the default
    // one.
    o["formats"] = listJson(formats);
    o["auto_update"] = autoUpdate;
    return o;
}

AirportAnnouncement AirportAnnouncement::fromJson(const Json& o)
{
    AirportAnnouncement a;
    readInt(o, "id", a.id);
    readText(o, {"content"}, a.content);
    readOptText(o, {"title"}, a.title);
    readInt(o, "updated_at", a.updatedAt);
    readBool(o, "important", a.important);
    return a;
}

Json AirportAnnouncement::toJson() const
{
    Json o = Json::object();
    o["id"] = id;
    o["content"] = content.toStdString();
    putOpt(o, "title", title);
    o["updated_at"] = updatedAt;
    o["important"] = important;
    return o;
}

AirportConfig AirportConfig::fromJson(const Json& o)
{
    AirportConfig c;
    // Where two keys are listed, the first wins if both hold a value. The second is the one toJson
    // writes for the id and the name, so its output can be read back here.
    readText(o, {"service_id", "airport_id"}, c.airportId);
    readText(o, {"service_name", "airport_name"}, c.airportName);
    readText(o, {"panel_type"}, c.panelType);
    readOptText(o, {"invite_domain", "panel_url"}, c.inviteDomain);
    readList(o, "dns_list", c.dnsList);
    readList(o, "api_domains", c.apiDomains);
    // The copy returned by sub lives until the end of this statement, which is long enough because
    // fromJson returns a struct holding its own values.
    c.features = AirportFeatures::fromJson(sub(o, "features"));
    c.branding = AirportBranding::fromJson(sub(o, "branding"));
    c.subscription = AirportSubscriptionSettings::fromJson(sub(o, "subscription"));
    // Not read through sub, because absence has a meaning here: without the key the announcement
    // stays unset, while an empty object sets one with default members.
    if (const Json* a = pick(o, {"announcement"})) {
        if (!a->is_object())
            wrongType("announcement", "an object");
        c.announcement = AirportAnnouncement::fromJson(*a);
    }
    return c;
}

Json AirportConfig::toJson() const
{
    Json o = Json::object();
    o["airport_id"] = airportId.toStdString();
    o["airport_name"] = airportName.toStdString();
    o["panel_type"] = panelType.toStdString();
    putOpt(o, "invite_domain", inviteDomain);
    // An empty list leaves its key out, so a later read keeps whatever default the member has.
    if (!dnsList.isEmpty())
        o["dns_list"] = listJson(dnsList);
    if (!apiDomains.isEmpty())
        o["api_domains"] = listJson(apiDomains);
    o["features"] = features.toJson();
    o["branding"] = branding.toJson();
    o["subscription"] = subscription.toJson();
    // The key appears only when an announcement is set, which keeps "none" distinct from one with
    // default members.
    if (announcement)
        o["announcement"] = announcement->toJson();
    return o;
}
