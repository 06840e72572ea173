/*
 * Converts recursively between JSON values and QVariant trees, one branch for each kind of value,
 * with containers converted element by element. Null maps to an invalid variant and back. The way
 * back also has to undo what QML does to types: whole reals become integers, and variants of other
 * types are tried as a map, then as a list, then as text.
 */
#include "screens/store/StoreJson.h"

#include <cmath>

#include <QVariantList>
#include <QVariantMap>

namespace storejson {

QVariant toVariant(const Json& value)
{
    if (value.is_null())
        return QVariant();
    if (value.is_boolean())
        return value.get<bool>();
    // Tested before is_number(), which is true for integers as well and would turn them into
    // reals.
    if (value.is_number_integer())
        return QVariant::fromValue(value.get<qint64>());
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return json::qstr(value.get<std::string>());
    if (value.is_array()) {
        QVariantList out;
        for (const Json& v : value)
            out.append(toVariant(v));
        return out;
    }
    // The other kinds have returned by now, so the value is treated as an object.
    QVariantMap out;
    for (auto it = value.begin(); it != value.end(); ++it)
        out.insert(json::qstr(it.key()), toVariant(it.value()));
    return out;
}

Json fromVariant(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // 30.0 becomes the integer 30, while 29.5 stays real. The bound lies just below 2^53, up
        // to which a double holds each whole number exactly; the finite test keeps NaN and
        // infinity away from the cast.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return qint64(d);
        return d;
    }
    case QMetaType::QString:
        return json::utf8(value.toString());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Json out = Json::array();
        for (const QVariant& v : value.toList())
            out.push_back(fromVariant(v));
        return out;
    }
    case QMetaType::QVariantMap: {
        Json out = Json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            out[json::utf8(it.key())] = fromVariant(it.value());
        return out;
    }
    default:
        break;
    }
    // Wrapping the converted map gives a variant whose type is handled by the switch above, so the
    // recursion ends. The list below works the same way.
    if (value.canConvert<QVariantMap>())
        return fromVariant(QVariant(value.toMap()));
    if (value.canConvert<QVariantList>())
        return fromVariant(QVariant(value.toList()));
    return json::utf8(value.toString());
}

}  // namespace storejson
