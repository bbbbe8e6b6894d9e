// The library's logger. InitLogger takes effect for the whole process; without a callback, lines go
// to standard error. Lines below the level are dropped before formatting.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace rtc {

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// May be called again to change level or callback; the callback may be called from any library
// thread and must not call back into the logger.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

namespace detail {
bool logEnabled(LogLevel level);
void logLine(LogLevel level, const std::string& line);
} // namespace detail

// Formats its arguments with operator<< and logs them as one line when the level is enabled.
template <typename... Args>
void log(LogLevel level, const Args&... args) {
    if (!detail::logEnabled(level))
        return;
    std::ostringstream stream;
    (stream << ... << args);
    detail::logLine(level, stream.str());
}

} // namespace rtc
