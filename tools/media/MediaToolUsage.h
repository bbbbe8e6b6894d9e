#pragma once

#include <QString>

namespace quor {

// Prints `message` (when not empty) and the tool's usage to standard error; returns the exit code 2.
int printMediaToolUsage(const QString& message);

} // namespace quor
