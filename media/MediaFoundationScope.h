#pragma once

#include <QString>

namespace quor {

// Start-up guard that every media thread holds for its lifetime. The Linux media services (XCB,
// libavcodec) need no per-thread start-up, so starting always succeeds; the guard stays so that the
// threads keep one shape and a future service with a per-thread start-up has its place.
class MediaFoundationScope {
public:
    MediaFoundationScope() = default;
    ~MediaFoundationScope() = default;
    MediaFoundationScope(const MediaFoundationScope&) = delete;
    MediaFoundationScope& operator=(const MediaFoundationScope&) = delete;

    bool start(QString& error);
    bool isStarted() const { return mediaFoundationStarted_; }

private:
    bool mediaFoundationStarted_ = false;
};

} // namespace quor
