/*
 * Holds the process-wide level in an atomic and an optional handler behind a mutex. logWrite
 * checks the level first, formats into a fixed 1024-byte buffer (vsnprintf truncates longer text),
 * then, under the mutex, passes the text to the handler or prints a time-stamped line to stderr.
 */
#include "quor-libjuice/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quor::juice {
namespace {

// Warning by default; atomic so reading and setting the level need no lock.
std::atomic<LogLevel> g_level{LogLevel::Warning};

// Guards g_handler; held while the handler runs so that lines from different threads do not interleave.
std::mutex g_handlerMutex;
LogHandler g_handler;

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

void setLogLevel(LogLevel level) {
    g_level.store(level);
}

LogLevel logLevel() {
    return g_level.load();
}

// None is never enabled, and the enum order lets higher levels pass: with Warning set, Error
// passes and Info does not.
bool logEnabled(LogLevel level) {
    return level != LogLevel::None && level >= g_level.load();
}

void setLogHandler(LogHandler handler) {
    const std::lock_guard lock(g_handlerMutex);
    g_handler = std::move(handler);
}

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Verbose:
        return "VERBOSE";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warning:
        return "WARN";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Fatal:
        return "FATAL";
    case LogLevel::None:
        break;
    }
    return "NONE";
}

void logWrite(LogLevel level, const char* file, int line, const char* format, ...) {
    if (!logEnabled(level))
        return;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    const std::lock_guard lock(g_handlerMutex);
    if (g_handler) {
        g_handler(level, message);
        return;
    }
    // localtime_r avoids the shared static result that localtime returns.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    std::fprintf(stderr, "%02d:%02d:%02d %-7s %s:%d: %s\n", parts.tm_hour, parts.tm_min, parts.tm_sec,
                 logLevelName(level), baseName(file), line, message);
}

} // namespace quor::juice
