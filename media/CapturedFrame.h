#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace quor {

// One picture of the desktop as BGRA bytes in memory: `height` rows of `stride` bytes, pixels in the
// byte order blue, green, red, alpha (X11's 32-bit TrueColor layout; the alpha byte carries no meaning).
struct CapturedFrame {
    QByteArray bgra;
    int width = 0;
    int height = 0;
    int stride = 0;
    qint64 timestampUs = 0; // wall-clock milliseconds since the epoch times 1000; the pipeline restamps it
};

// Durations of one capture call, all zero when the call begins.
struct CaptureTiming {
    qint64 acquireUs = 0; // waiting for a changed desktop picture
    qint64 copyUs = 0;    // fetching and copying the pixels
    bool cpuCopied = false;
};

enum class CaptureResult {
    Frame = 0,
    Timeout = 1,
    AccessLost = 2, // the screen changed shape: reset and initialise again
    Error = 3,
};

} // namespace quor
