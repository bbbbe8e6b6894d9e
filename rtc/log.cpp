/*
 * Process-wide logger whose state lives in a static created on first use. The level is atomic, so
 * logEnabled reads it without locking. The callback is held by shared_ptr and swapped under the
 * mutex, so logLine can copy it and call it unlocked, and a concurrent InitLogger cannot destroy a
 * callback that is still running.
 */
#include "rtc/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace rtc {

namespace {

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::Fatal:
        return "FATAL";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warning:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Verbose:
        return "VERBOSE";
    case LogLevel::None:
        break;
    }
    // None, or any value outside the enum, gets an empty name.
    return "";
}

struct LoggerState {
    // Until InitLogger runs, only Warning and more severe levels are logged.
    std::atomic<int> level{static_cast<int>(LogLevel::Warning)};
    std::mutex mutex; // guards callback
    std::shared_ptr<const LogCallback> callback;
};

LoggerState& state() {
    static LoggerState instance;
    return instance;
}

} // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    auto& logger = state();
    std::lock_guard lock(logger.mutex);
    logger.level = static_cast<int>(level);
    logger.callback = callback ? std::make_shared<const LogCallback>(std::move(callback)) : nullptr;
}

namespace detail {

bool logEnabled(LogLevel level) {
    // With the level at Warning (3), Error (2) is logged and Info (4) is dropped. A line at None
    // is never logged.
    return level != LogLevel::None && static_cast<int>(level) <= state().level.load();
}

void logLine(LogLevel level, const std::string& line) {
    auto& logger = state();
    std::shared_ptr<const LogCallback> callback;
    {
        std::lock_guard lock(logger.mutex);
        callback = logger.callback;
    }
    // The callback runs unlocked so that a slow sink cannot block InitLogger.
    if (callback)
        (*callback)(level, line);
    else
        std::fprintf(stderr, "rtc %s %s\n", levelName(level), line.c_str());
}

} // namespace detail

} // namespace rtc
