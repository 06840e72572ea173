/*
 * Converts one API domain's probe result to the JSON object kept in storage and back. Only the
 * domain is mandatory on reading, and both times go through the storedfield helpers that
 * middleware nodes use too.
 */
#include "backend/provider/ApiDomainNode.h"

#include "backend/provider/MiddlewareNode.h"
#include "foundation/Errors.h"

Json ApiDomainNode::toJson() const
{
    Json out = Json::object();
    out["domain"] = domain.toStdString();
    out["latency"] = latency;
    out["is_healthy"] = isHealthy;
    out["fail_count"] = failCount;
    out["last_check"] = storedfield::timeJson(lastCheck);
    out["last_success"] = storedfield::timeJson(lastSuccess);
    return out;
}

ApiDomainNode ApiDomainNode::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("API domain node is not an object"));
    ApiDomainNode node;
    node.domain = json::requiredText(object, "domain", "API domain node");
    // An absent member keeps the struct's default, so an object holding just a domain reads as
    // latency -1, healthy, zero failures.
    node.latency = json::integerMember(object, "latency").value_or(node.latency);
    node.isHealthy = json::booleanMember(object, "is_healthy").value_or(node.isHealthy);
    node.failCount = json::integerMember(object, "fail_count").value_or(node.failCount);
    node.lastCheck = storedfield::time(object, "last_check");
    node.lastSuccess = storedfield::time(object, "last_success");
    return node;
}
