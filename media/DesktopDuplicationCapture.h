#pragma once

#include "media/CapturedFrame.h"

#include <QString>
#include <memory>

namespace quor {

// Takes pictures of the Host's desktop from the X server, one picture per call: the monitor that
// contains the desktop origin (else the first monitor RandR reports) is read through MIT-SHM into one
// shared segment made at initialisation. DAMAGE tells a changed desktop from an unchanged one (the first
// capture after initialisation always counts as changed); a RandR screen or CRTC change, or a root window
// of another size, means the captured geometry is gone and is reported as AccessLost until the owner
// resets and initialises again.
//
// There is no GPU texture path on X11: `captureGpuFrame` always fails with the availability text.
//
// Not thread-safe: the thread that initialises the capturer makes every other call.
class DesktopDuplicationCapture {
public:
    DesktopDuplicationCapture();
    ~DesktopDuplicationCapture();
    DesktopDuplicationCapture(const DesktopDuplicationCapture&) = delete;
    DesktopDuplicationCapture& operator=(const DesktopDuplicationCapture&) = delete;

    bool initialize(QString& error);
    CaptureResult captureCpuFrame(int timeoutMs, CapturedFrame& frame, QString& error, CaptureTiming* timing);
    CaptureResult captureGpuFrame(int timeoutMs, CapturedFrame& frame, QString& error, CaptureTiming* timing);
    void reset();

    QString availability() const;
    int width() const;
    int height() const;

private:
    struct State;

    CaptureResult acquireFrame(int timeoutMs, CapturedFrame& frame, QString& error, CaptureTiming* timing,
                               bool gpuCopy);
    bool waitForChange(int timeoutMs, QString& error);
    bool chooseMonitor(QString& error);
    bool checkPixelFormat(QString& error);
    bool attachSharedMemory(QString& error);

    std::unique_ptr<State> s_;
};

} // namespace quor
