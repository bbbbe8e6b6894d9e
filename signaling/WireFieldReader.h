#pragma once

#include <QJsonValue>
#include <QString>
#include <optional>

// The reading rules that every protocol 4 message uses for its keys. A rule either yields a value or
// "fails"; a message whose required key fails is invalid as a whole. Ids are read as exact 64-bit
// integers, never through double, since doubles lose precision above 2^53.
namespace quor::wire {

// A JSON number holding a whole number representable as a signed 64-bit integer.
std::optional<qint64> readWholeNumber(const QJsonValue& value);

// An integer from 0 to 2^63 - 1; anything else (absent, null, string, fraction, negative) fails.
std::optional<quint64> readId(const QJsonValue& value);

// As readId, but absent or null is accepted and yields no value. Returns false when the key fails.
bool readOptionalId(const QJsonValue& value, std::optional<quint64>& out);

// A JSON string that is not empty once trimmed; yields the trimmed text.
std::optional<QString> readRequiredText(const QJsonValue& value);

// A JSON string, unchanged; anything else reads as the empty string.
QString readText(const QJsonValue& value);

// A whole number in the signed 32-bit range; anything else reads as defaultValue.
int readSmallInteger(const QJsonValue& value, int defaultValue);

// JSON true or false; anything else reads as false.
bool readFlag(const QJsonValue& value);

} // namespace quor::wire
