// Collects the ICE library's log lines so tests can check which paths ran.
#pragma once

#include "quor-libjuice/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quor::juice::test {

class LogCapture {
public:
    // Saves the current level and installs a handler that appends each message under the mutex,
    // since the poll thread may log while the test reads.
    explicit LogCapture(LogLevel level = LogLevel::Verbose)
        : m_previous(logLevel()) {
        setLogLevel(level);
        setLogHandler([this](LogLevel, const char* message) {
            const std::lock_guard lock(m_mutex);
            m_lines.emplace_back(message);
        });
    }
    // The handler captures this, so it is removed before the level is restored and the object goes
    // away.
    ~LogCapture() {
        setLogHandler({});
        setLogLevel(m_previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A line counts when it begins with the prefix, which is what rfind(prefix, 0) == 0 tests.
    int count(const std::string& prefix) const {
        const std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }

    std::vector<std::string> lines() const {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    LogLevel m_previous;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace quor::juice::test
