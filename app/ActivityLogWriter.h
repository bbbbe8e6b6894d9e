#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quor {

// One page's activity log: "<local data>/logs/<yyyyMMdd-HHmmss>-<prefix>.log", one UTF-8 line per
// appended text. A thread of its own writes the lines in batches and flushes after each batch, so the
// GUI thread never waits for the disk. When the folder or the file cannot be created, lines are dropped
// silently. The owner destroys it only after every source of lines has stopped.
class ActivityLogWriter {
public:
    explicit ActivityLogWriter(const QString& prefix);
    ~ActivityLogWriter();

    ActivityLogWriter(const ActivityLogWriter&) = delete;
    ActivityLogWriter& operator=(const ActivityLogWriter&) = delete;
    ActivityLogWriter(ActivityLogWriter&&) = delete;
    ActivityLogWriter& operator=(ActivityLogWriter&&) = delete;

    // Any thread.
    void append(const QString& line);

    // The file's full path; empty when the log folder could not be created.
    const QString& path() const { return path_; }

private:
    void run(std::stop_token stop);

    QString path_;
    std::jthread thread_;
    std::mutex mutex_; // guards queue_ only; never held while writing to the file
    std::condition_variable_any wake_;
    std::deque<QString> queue_; // unbounded: lines wait as long as the disk is slower than the appenders
    std::atomic<bool> openFailed_ = false;
};

} // namespace quor
