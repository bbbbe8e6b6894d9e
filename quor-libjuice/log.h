// The ICE library's printf-style logger. Every module of the library logs through it so that one handler
// (stderr by default, or the embedding program's) sees every line with its level.
#pragma once

#include <functional>

namespace quor::juice {

enum class LogLevel { Verbose = 0, Debug, Info, Warning, Error, Fatal, None };

// Receives each formatted line. Runs on the thread that logged, possibly under the library's locks: a
// handler must not call back into the library.
using LogHandler = std::function<void(LogLevel level, const char* message)>;

void setLogLevel(LogLevel level);
LogLevel logLevel();
bool logEnabled(LogLevel level);

// Passing an empty handler restores the default (stderr).
void setLogHandler(LogHandler handler);

void logWrite(LogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

const char* logLevelName(LogLevel level);

} // namespace quor::juice

#define JLOG_VERBOSE(...)                                                                                    \
    ::quor::juice::logWrite(::quor::juice::LogLevel::Verbose, __FILE__, __LINE__, __VA_ARGS__)
#define JLOG_DEBUG(...)                                                                                      \
    ::quor::juice::logWrite(::quor::juice::LogLevel::Debug, __FILE__, __LINE__, __VA_ARGS__)
#define JLOG_INFO(...) ::quor::juice::logWrite(::quor::juice::LogLevel::Info, __FILE__, __LINE__, __VA_ARGS__)
#define JLOG_WARN(...)                                                                                       \
    ::quor::juice::logWrite(::quor::juice::LogLevel::Warning, __FILE__, __LINE__, __VA_ARGS__)
#define JLOG_ERROR(...)                                                                                      \
    ::quor::juice::logWrite(::quor::juice::LogLevel::Error, __FILE__, __LINE__, __VA_ARGS__)
#define JLOG_FATAL(...)                                                                                      \
    ::quor::juice::logWrite(::quor::juice::LogLevel::Fatal, __FILE__, __LINE__, __VA_ARGS__)
