#pragma once

#include <QString>
#include <functional>

namespace quor::roomCodes {

// A room code no live room of the caller uses; `inUse` tells which are taken.
QString unused(const std::function<bool(const QString&)>& inUse);

// The secret a Host proves it owns a room with when it comes back: 256 bits from the system's generator,
// so it cannot be guessed from codes or tokens seen before.
QString resumeToken();

} // namespace quor::roomCodes
