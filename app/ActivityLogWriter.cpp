/*
 * Gives each log its own file and a worker thread that the constructor starts. append() pushes a
 * line under mutex_ and wakes the worker. run() takes the whole queue in one swap, so the lock is
 * free again before any disk write. The destructor requests a stop and joins.
 */
#include "app/ActivityLogWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace quor {

ActivityLogWriter::ActivityLogWriter(const QString& prefix) {
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/logs");
    // When the folder cannot be made, path_ stays empty and no thread starts, so append() drops
    // every line and the destructor has nothing to join.
    if (!QDir().mkpath(folder)) {
        return;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    path_ = QStringLiteral("%1/%2-%3.log").arg(folder, stamp, prefix);
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

ActivityLogWriter::~ActivityLogWriter() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wake_.notify_all();
        // Joined here in the body because mutex_, wake_ and queue_ are destroyed before thread_,
        // and the worker still uses them until it returns.
        thread_.join();
    }
}

void ActivityLogWriter::append(const QString& line) {
    if (path_.isEmpty() || openFailed_.load()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(line);
    }
    wake_.notify_one();
}

void ActivityLogWriter::run(std::stop_token stop) {
    QFile file(path_);
    // Two writers of one prefix started within the same second share a name: appending keeps both logs.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        openFailed_.store(true);
        const std::lock_guard lock(mutex_);
        queue_.clear();
        return;
    }
    for (;;) {
        std::deque<QString> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return !queue_.empty(); });
            // Leave only once everything queued before the stop has been written.
            if (queue_.empty()) {
                break;
            }
            batch.swap(queue_);
        }
        for (const QString& line : batch) {
            file.write(line.toUtf8());
            file.write("\n");
        }
        file.flush();
    }
}

} // namespace quor
