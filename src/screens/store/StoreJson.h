#pragma once

#include <QVariant>

#include "foundation/Json.h"

// The store's bridge between the panel's JSON and what QML holds. A number that went through QML comes
// back as a real; a whole one is an integer again, so a plan map survives the round trip through the
// shell unchanged for the strict plan parse.
namespace storejson {
QVariant toVariant(const Json& value);
Json fromVariant(const QVariant& value);
}  // namespace storejson
