/*
 * Captures one monitor of an X11 desktop into BGRA frames. initialize connects, checks that the
 * root visual is 32-bit BGRX, picks the monitor rectangle, registers a DAMAGE object and
 * root-window notifications, and attaches a MIT-SHM segment sized to that rectangle; any failure
 * calls reset, which releases whatever exists and restores State's defaults. Each CPU capture
 * waits on the connection until damage marks a change, a geometry change marks access lost, or the
 * timeout passes, then has the server fill the segment and copies it into the frame. Once
 * initialised, captureGpuFrame returns the availability text as an error.
 */
#include "media/DesktopDuplicationCapture.h"

#include "media/HresultError.h"

#include <QCoreApplication>
#include <QDateTime>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace quor {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("quor::DesktopDuplicationCapture", text);
}

qint64 steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int kBytesPerPixel = 4;
// X11 protocol error code of a request whose arguments do not match the drawable (for example a
// rectangle outside a root window that has just shrunk).
constexpr std::uint8_t kXBadMatch = 8;

} // namespace

// Every per-connection resource and flag sits here so reset can release them and restore the
// defaults by assigning a new State.
struct DesktopDuplicationCapture::State {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    int rootWidth = 0;
    int rootHeight = 0;
    int x = 0; // the captured monitor's rectangle inside the root window
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint8_t damageFirstEvent = 0;
    std::uint8_t randrFirstEvent = 0;
    bool randrPresent = false;
    xcb_damage_damage_t damage = 0;
    xcb_shm_seg_t segment = 0;
    // Non-negative only between shmget and the removal mark set after a successful attach; reset
    // removes it if still set.
    int shmId = -1;
    std::uint8_t* shmAddress = nullptr;
    bool changed = false;    // the desktop changed since the last picture (true for the first one)
    bool accessLost = false; // sticky until reset
    QString availability;

    // Notes what one X event means for the capture; true once a picture or a loss is due.
    bool handleEvent(const xcb_generic_event_t* event);
};

DesktopDuplicationCapture::DesktopDuplicationCapture()
    : s_(std::make_unique<State>()) {}

DesktopDuplicationCapture::~DesktopDuplicationCapture() {
    reset();
}

// Handles a partly built State because each resource is checked separately. Server-side objects go
// first while the connection lives, and the flush delivers those requests before disconnecting;
// then the local mapping is detached.
void DesktopDuplicationCapture::reset() {
    State& s = *s_;
    if (s.connection != nullptr) {
        if (s.segment != 0) {
            xcb_shm_detach(s.connection, s.segment);
        }
        if (s.damage != 0) {
            xcb_damage_destroy(s.connection, s.damage);
        }
        xcb_flush(s.connection);
        xcb_disconnect(s.connection);
    }
    if (s.shmAddress != nullptr) {
        shmdt(s.shmAddress);
    }
    if (s.shmId >= 0) {
        shmctl(s.shmId, IPC_RMID, nullptr);
    }
    s = State{};
}

bool DesktopDuplicationCapture::initialize(QString& error) {
    reset();
    State& s = *s_;
    int screenNumber = 0;
    // xcb_connect hands back a connection object even when it fails, so the error is read from it
    // and reset still disconnects it; screenNumber is the screen named by the display string.
    s.connection = xcb_connect(nullptr, &screenNumber);
    if (const int code = xcb_connection_has_error(s.connection); code != 0) {
        error = formatHresultError(tr("连接 X11 显示服务器"), code);
        reset();
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(s.connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        error = tr("未找到已连接到桌面的显示器");
        reset();
        return false;
    }
    s.root = screens.data->root;
    s.rootWidth = screens.data->width_in_pixels;
    s.rootHeight = screens.data->height_in_pixels;

    // Both helpers need root and its size, set just above; chooseMonitor also sets randrPresent,
    // which decides below whether RandR notifications are selected.
    if (!checkPixelFormat(error) || !chooseMonitor(error)) {
        reset();
        return false;
    }
    if (s.width < 1 || s.height < 1) {
        error = tr("X11 返回了无效的桌面尺寸");
        reset();
        return false;
    }

    const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(s.connection, &xcb_damage_id);
    if (damageExt == nullptr || !damageExt->present) {
        error = tr("X 服务器不支持 DAMAGE 扩展");
        reset();
        return false;
    }
    s.damageFirstEvent = damageExt->first_event;
    // The server refuses every DAMAGE request from a client that has not negotiated the version.
    free(xcb_damage_query_version_reply(
        s.connection,
        xcb_damage_query_version(s.connection, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
    // NON_EMPTY reporting sends one DamageNotify when the damaged region goes from empty to
    // non-empty and nothing more until it is subtracted, which acquireFrame does before each read:
    // one wake-up per frame however much was drawn.
    s.damage = xcb_generate_id(s.connection);
    xcb_void_cookie_t damageCookie =
        xcb_damage_create_checked(s.connection, s.damage, s.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (xcb_generic_error_t* failure = xcb_request_check(s.connection, damageCookie)) {
        error = formatHresultError(tr("启动 X11 桌面采集"), failure->error_code);
        free(failure);
        s.damage = 0;
        reset();
        return false;
    }

    // A resized root window shows as ConfigureNotify; monitor changes as RandR notifications.
    const std::uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(s.connection, s.root, XCB_CW_EVENT_MASK, &rootEvents);
    // Selected even when RandR is older than 1.5, so screen and CRTC changes still mark access
    // lost.
    if (s.randrPresent) {
        xcb_randr_select_input(s.connection, s.root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    }

    if (!attachSharedMemory(error)) {
        reset();
        return false;
    }

    s.availability = tr("不可用：X11 采集只提供内存中的 BGRA 帧，没有 GPU 纹理路径");
    // Starts true so the first capture reads a picture without waiting for damage.
    s.changed = true;
    error.clear();
    return true;
}

// Bits per pixel come from the pixmap-format entry for the root depth, the last match winning, and
// the masks from the root visual among the allowed depths. A depth-24 root at 32 bits per pixel,
// LSB first, with masks 0xff0000, 0xff00, 0xff passes; a 16-bit root fails.
bool DesktopDuplicationCapture::checkPixelFormat(QString& error) {
    State& s = *s_;
    const xcb_setup_t* setup = xcb_get_setup(s.connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (; screens.rem > 0; xcb_screen_next(&screens)) {
        if (screens.data->root == s.root) {
            break;
        }
    }
    const std::uint8_t depth = screens.data->root_depth;
    int bitsPerPixel = 0;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == depth) {
            bitsPerPixel = f.data->bits_per_pixel;
        }
    }
    xcb_visualtype_t* visual = nullptr;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screens.data); d.rem > 0 && !visual;
         xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0;
             xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screens.data->root_visual) {
                visual = v.data;
                break;
            }
        }
    }
    // The encoder reads blue, green, red, pad bytes; only a 32-bit little-endian TrueColor layout
    // with red in the third byte gives that without a per-pixel shuffle.
    const bool bgrx = bitsPerPixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                      visual != nullptr && visual->red_mask == 0xff0000u && visual->green_mask == 0xff00u &&
                      visual->blue_mask == 0xffu;
    if (!bgrx) {
        error =
            tr("不支持的桌面像素格式：色深 %1，每像素 %2 位，要求 32 位 BGRX").arg(depth).arg(bitsPerPixel);
        return false;
    }
    return true;
}

// Version 1.5 is requested because the monitor list needs it; without RandR, or with an older one,
// the whole root window is captured. Among active monitors the one containing the root's origin
// wins, else the first listed.
bool DesktopDuplicationCapture::chooseMonitor(QString& error) {
    State& s = *s_;
    const xcb_query_extension_reply_t* randrExt = xcb_get_extension_data(s.connection, &xcb_randr_id);
    if (randrExt != nullptr && randrExt->present) {
        auto* version =
            xcb_randr_query_version_reply(s.connection, xcb_randr_query_version(s.connection, 1, 5), nullptr);
        const bool monitorsKnown =
            version != nullptr && (version->major_version > 1 || version->minor_version >= 5);
        free(version);
        s.randrPresent = true;
        s.randrFirstEvent = randrExt->first_event;
        if (monitorsKnown) {
            auto* reply = xcb_randr_get_monitors_reply(
                s.connection, xcb_randr_get_monitors(s.connection, s.root, 1), nullptr);
            if (reply == nullptr) {
                error = tr("未找到已连接到桌面的显示器");
                return false;
            }
            bool haveFallback = false;
            xcb_randr_monitor_info_t fallback{};
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t& m = *it.data;
                if (!haveFallback) {
                    fallback = m;
                    haveFallback = true;
                }
                // Tests whether the monitor contains (0, 0): a 1920-wide monitor at x = -1920
                // covers -1920 to -1 and fails, one at x = 0 passes.
                if (m.x <= 0 && 0 < m.x + m.width && m.y <= 0 && 0 < m.y + m.height) {
                    fallback = m;
                    break;
                }
            }
            free(reply);
            if (!haveFallback) {
                error = tr("未找到已连接到桌面的显示器");
                return false;
            }
            // Only the part of the monitor that lies inside the root window can be read.
            s.x = std::max<int>(0, fallback.x);
            s.y = std::max<int>(0, fallback.y);
            // A monitor at x = 1920, 1920 wide, on a root 3000 wide gives x = 1920 and width
            // min(3840, 3000) - 1920 = 1080.
            s.width = std::min<int>(fallback.x + fallback.width, s.rootWidth) - s.x;
            s.height = std::min<int>(fallback.y + fallback.height, s.rootHeight) - s.y;
            return true;
        }
    }
    // Without RandR monitors the whole root window is the one display.
    s.x = 0;
    s.y = 0;
    s.width = s.rootWidth;
    s.height = s.rootHeight;
    return true;
}

// The segment holds the rectangle tightly packed, e.g. 1920 × 1080 × 4 = 8 294 400 bytes, which
// acquireFrame copies whole. It is mapped read-only because only the server writes into it.
bool DesktopDuplicationCapture::attachSharedMemory(QString& error) {
    State& s = *s_;
    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(s.connection, &xcb_shm_id);
    if (shmExt == nullptr || !shmExt->present) {
        error = tr("X 服务器不支持 MIT-SHM 扩展");
        return false;
    }
    const std::size_t bytes = std::size_t(s.width) * std::size_t(s.height) * kBytesPerPixel;
    s.shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.shmId < 0) {
        error = formatHresultError(tr("创建共享内存采集缓冲区"), -errno);
        return false;
    }
    void* address = shmat(s.shmId, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
        error = formatHresultError(tr("创建共享内存采集缓冲区"), -errno);
        return false;
    }
    s.shmAddress = static_cast<std::uint8_t*>(address);
    s.segment = xcb_generate_id(s.connection);
    xcb_void_cookie_t cookie = xcb_shm_attach_checked(s.connection, s.segment, std::uint32_t(s.shmId), 0);
    if (xcb_generic_error_t* failure = xcb_request_check(s.connection, cookie)) {
        error = formatHresultError(tr("连接共享内存采集缓冲区"), failure->error_code);
        free(failure);
        s.segment = 0;
        return false;
    }
    // Both sides are attached: marking the segment for removal now frees it even if this process dies.
    shmctl(s.shmId, IPC_RMID, nullptr);
    // -1 keeps reset from removing it a second time.
    s.shmId = -1;
    return true;
}

CaptureResult DesktopDuplicationCapture::captureCpuFrame(int timeoutMs, CapturedFrame& frame, QString& error,
                                                         CaptureTiming* timing) {
    return acquireFrame(timeoutMs, frame, error, timing, false);
}

CaptureResult DesktopDuplicationCapture::captureGpuFrame(int timeoutMs, CapturedFrame& frame, QString& error,
                                                         CaptureTiming* timing) {
    return acquireFrame(timeoutMs, frame, error, timing, true);
}

// Masking with 0x7f drops the bit set on events another client sent through SendEvent, so those
// match too. The return is cumulative: once changed or accessLost is set, every event returns true
// until the flag is cleared.
bool DesktopDuplicationCapture::State::handleEvent(const xcb_generic_event_t* event) {
    State& s = *this;
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == s.damageFirstEvent + XCB_DAMAGE_NOTIFY) {
        s.changed = true;
    } else if (s.randrPresent && (type == s.randrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                  type == s.randrFirstEvent + XCB_RANDR_NOTIFY)) {
        s.accessLost = true;
    } else if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        // Only a size change of the root counts; a ConfigureNotify that keeps the size leaves the
        // capture valid.
        if (configure->window == s.root &&
            (configure->width != s.rootWidth || configure->height != s.rootHeight)) {
            s.accessLost = true;
        }
    }
    return s.changed || s.accessLost;
}

// Collects events until the desktop changed, its geometry was lost, or the timeout passed. False
// only when the connection to the X server broke.
bool DesktopDuplicationCapture::waitForChange(int timeoutMs, QString& error) {
    State& s = *s_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Flags left set earlier, such as changed restored after a failed read, end the wait at
        // once, though queued events are drained first.
        bool ready = s.changed || s.accessLost;
        while (xcb_generic_event_t* event = xcb_poll_for_event(s.connection)) {
            ready = s.handleEvent(event) || ready;
            free(event);
        }
        if (const int code = xcb_connection_has_error(s.connection); code != 0) {
            error = formatHresultError(tr("获取桌面帧"), code);
            return false;
        }
        if (ready) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        // Sleeps on the connection's socket until data arrives or the remaining time ends, then
        // loops to drain and check again; a zero timeout returns after the first drain without
        // sleeping.
        pollfd descriptor{xcb_get_file_descriptor(s.connection), POLLIN, 0};
        poll(&descriptor, 1, int(left.count()));
    }
}

CaptureResult DesktopDuplicationCapture::acquireFrame(int timeoutMs, CapturedFrame& frame, QString& error,
                                                      CaptureTiming* timing, bool gpuCopy) {
    State& s = *s_;
    // Zeroed first so every early return reports zero durations.
    if (timing != nullptr) {
        *timing = CaptureTiming{};
    }
    if (s.connection == nullptr || s.segment == 0) {
        error = tr("桌面采集尚未初始化");
        return CaptureResult::Error;
    }
    if (gpuCopy) {
        error = s.availability;
        return CaptureResult::Error;
    }
    const qint64 waitStart = steadyNowUs();
    const bool connected = waitForChange(std::max(0, timeoutMs), error);
    if (timing != nullptr) {
        timing->acquireUs = steadyNowUs() - waitStart;
    }
    if (!connected) {
        return CaptureResult::Error;
    }
    // Loss is checked before change so a resized desktop is never read with the old rectangle,
    // even when damage arrived too.
    if (s.accessLost) {
        error = tr("X11 桌面采集访问已丢失，需要重新初始化");
        return CaptureResult::AccessLost;
    }
    if (!s.changed) {
        return CaptureResult::Timeout;
    }

    const qint64 copyStart = steadyNowUs();
    // Re-arm the damage report before reading, so that drawing during the read counts as a new change.
    s.changed = false;
    // Subtracting with no repair and no parts region empties the whole damage region, re-enabling
    // the next DamageNotify.
    xcb_damage_subtract(s.connection, s.damage, XCB_NONE, XCB_NONE);
    xcb_generic_error_t* failure = nullptr;
    // The server writes the rectangle into the segment at offset 0 and the reply only confirms it;
    // the all-planes mask and ZPixmap give packed 32-bit pixels.
    auto* reply = xcb_shm_get_image_reply(
        s.connection,
        xcb_shm_get_image(s.connection, s.root, std::int16_t(s.x), std::int16_t(s.y), std::uint16_t(s.width),
                          std::uint16_t(s.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0),
        &failure);
    if (reply == nullptr) {
        const int code = failure != nullptr ? failure->error_code : xcb_connection_has_error(s.connection);
        free(failure);
        if (code == kXBadMatch) {
            // The root window shrank under the rectangle before its notification arrived.
            s.accessLost = true;
            error = tr("X11 桌面采集访问已丢失，需要重新初始化");
            return CaptureResult::AccessLost;
        }
        s.changed = true; // the picture was not taken; the next call tries again
        error = formatHresultError(tr("获取桌面帧"), code);
        return CaptureResult::Error;
    }
    free(reply);

    // The frame gets its own tightly packed copy, stride width × 4, so the next capture may
    // overwrite the segment while the caller still holds this frame.
    const qsizetype rowBytes = qsizetype(s.width) * kBytesPerPixel;
    frame.bgra.resize(rowBytes * s.height);
    std::memcpy(frame.bgra.data(), s.shmAddress, std::size_t(rowBytes) * std::size_t(s.height));
    if (timing != nullptr) {
        timing->copyUs = steadyNowUs() - copyStart;
        timing->cpuCopied = true;
    }
    frame.width = s.width;
    frame.height = s.height;
    frame.stride = int(rowBytes);
    frame.timestampUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    error.clear();
    return CaptureResult::Frame;
}

QString DesktopDuplicationCapture::availability() const {
    return s_->availability;
}

int DesktopDuplicationCapture::width() const {
    return s_->width;
}

int DesktopDuplicationCapture::height() const {
    return s_->height;
}

} // namespace quor
