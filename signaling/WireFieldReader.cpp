/*
 * Turns JSON values into typed fields. Each reader answers an empty optional, false or the
 * caller's default when the type or range is wrong. readWholeNumber is the base: readId keeps its
 * non-negative results, readSmallInteger keeps the 32-bit ones, and readOptionalId adds the absent
 * case on top of readId.
 */
#include "signaling/WireFieldReader.h"

#include <cmath>
#include <limits>

namespace quor::wire {

std::optional<qint64> readWholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double approximate = value.toDouble();
    // A fraction such as 2.5 fails here because trunc gives 2.0, which differs from it. Infinities
    // and NaN are refused before toInteger is reached.
    if (!std::isfinite(approximate) || std::trunc(approximate) != approximate)
        return std::nullopt;
    // toInteger() answers its default when the number does not fit a qint64; two different defaults
    // tell that case apart from a genuine value without a sentinel.
    const qint64 first = value.toInteger(0);
    const qint64 second = value.toInteger(1);
    if (first != second)
        return std::nullopt;
    return first;
}

std::optional<quint64> readId(const QJsonValue& value) {
    const std::optional<qint64> number = readWholeNumber(value);
    // Zero passes as an id; only negatives are refused.
    if (!number || *number < 0)
        return std::nullopt;
    return static_cast<quint64>(*number);
}

bool readOptionalId(const QJsonValue& value, std::optional<quint64>& out) {
    // out is cleared first, so a caller never sees a value left over from an earlier read.
    out.reset();
    if (value.isUndefined() || value.isNull())
        return true;
    out = readId(value);
    return out.has_value();
}

std::optional<QString> readRequiredText(const QJsonValue& value) {
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QString readText(const QJsonValue& value) {
    return value.isString() ? value.toString() : QString();
}

int readSmallInteger(const QJsonValue& value, int defaultValue) {
    const std::optional<qint64> number = readWholeNumber(value);
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return defaultValue;
    return static_cast<int>(*number);
}

bool readFlag(const QJsonValue& value) {
    return value.isBool() && value.toBool();
}

} // namespace quor::wire
