/*
 * Draws onto the root window of the X display through an XCB connection held in a private State
 * record. connect must run first: it finds the root, its depth and size, creates a graphics
 * context that also paints over child windows and fills a band of noise. Each drawing method takes
 * the mutex, sends its requests and waits for a server round trip, so the result is on screen when
 * it returns; startAnimation runs drawPattern on a jthread that stopAnimation and the destructor
 * stop and join.
 */
#include "tools/media/ScreenPainter.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>
#include <xcb/xcb.h>

namespace quor {

struct ScreenPainter::State {
    std::mutex mutex; // guards the connection: the animation thread and the caller may both draw
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_gcontext_t gc = 0;
    int width = 0;
    int height = 0;
    std::uint8_t depth = 0;
    std::vector<xcb_window_t> windows;
    QByteArray texture; // one band of noise that the pattern moves around, so the encoder has work to do
};

namespace {

// A round trip: every request sent before it has been executed by the server when it returns.
void sync(xcb_connection_t* connection) {
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// Sends a tightly packed BGRX image as PutImage requests of at most 256 KiB: for a 1920-pixel-wide
// image a row is 7680 bytes, so a band holds 262144 / 7680 = 34 rows. It does not wait for the
// server; callers follow with sync.
bool putRows(xcb_connection_t* connection, xcb_window_t root, xcb_gcontext_t gc, std::uint8_t depth, int x,
             int y, int width, int height, const char* bgrx) {
    // Stay well under the server's maximum request length by sending bands of rows.
    const int maxRows = std::max(1, (256 * 1024) / std::max(1, width * 4));
    for (int row = 0; row < height; row += maxRows) {
        const int rows = std::min(maxRows, height - row);
        xcb_put_image(
            connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, std::uint16_t(width), std::uint16_t(rows),
            std::int16_t(x), std::int16_t(y + row), 0, depth, std::uint32_t(width * rows * 4),
            reinterpret_cast<const std::uint8_t*>(bgrx) + std::size_t(row) * std::size_t(width) * 4);
    }
    return xcb_connection_has_error(connection) == 0;
}

} // namespace

ScreenPainter::ScreenPainter()
    : s_(std::make_unique<State>()) {}

ScreenPainter::~ScreenPainter() {
    // The animation thread draws through the connection, so it is joined before the windows are
    // destroyed and the connection closed.
    stopAnimation();
    destroyWindows();
    if (s_->connection != nullptr) {
        xcb_disconnect(s_->connection);
    }
}

bool ScreenPainter::connect(QString& error) {
    int screenNumber = 0;
    // A null display name means DISPLAY is used; screenNumber receives the screen that name
    // selects, and the loop below walks the root list to it.
    s_->connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(s_->connection) != 0) {
        error = QStringLiteral("cannot connect to the X display");
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(s_->connection));
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    s_->root = screens.data->root;
    s_->depth = screens.data->root_depth;
    auto* geometry =
        xcb_get_geometry_reply(s_->connection, xcb_get_geometry(s_->connection, s_->root), nullptr);
    // If the geometry request fails, the screen size from the setup data is used.
    s_->width = geometry != nullptr ? geometry->width : screens.data->width_in_pixels;
    s_->height = geometry != nullptr ? geometry->height : screens.data->height_in_pixels;
    free(geometry);
    s_->gc = xcb_generate_id(s_->connection);
    // IncludeInferiors makes drawing on the root also cover mapped child windows, such as those
    // from mapWindow.
    const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_create_gc(s_->connection, s_->gc, s_->root, XCB_GC_SUBWINDOW_MODE, values);

    // A fixed seed gives the same noise every run. The band is width × height/4 pixels of four
    // bytes: 1920 × 1080 gives 1920 × 270 × 4 = 2,073,600 bytes.
    std::mt19937 random(12345);
    s_->texture.resize(qsizetype(s_->width) * (s_->height / 4) * 4);
    for (char& byte : s_->texture) {
        byte = char(random() & 0xff);
    }
    return true;
}

int ScreenPainter::rootWidth() const {
    return s_->width;
}

int ScreenPainter::rootHeight() const {
    return s_->height;
}

bool ScreenPainter::putImage(int x, int y, int width, int height, const QByteArray& bgrx) {
    std::lock_guard lock(s_->mutex);
    // A buffer shorter than width × height × 4 bytes is refused before anything is sent.
    if (bgrx.size() < qsizetype(width) * height * 4) {
        return false;
    }
    const bool sent =
        putRows(s_->connection, s_->root, s_->gc, s_->depth, x, y, width, height, bgrx.constData());
    sync(s_->connection);
    return sent && xcb_connection_has_error(s_->connection) == 0;
}

bool ScreenPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    std::lock_guard lock(s_->mutex);
    xcb_change_gc(s_->connection, s_->gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rectangle{std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                                    std::uint16_t(height)};
    xcb_poly_fill_rectangle(s_->connection, s_->root, s_->gc, 1, &rectangle);
    sync(s_->connection);
    return xcb_connection_has_error(s_->connection) == 0;
}

bool ScreenPainter::mapWindow(int x, int y, int width, int height, std::uint32_t rgb) {
    std::lock_guard lock(s_->mutex);
    const xcb_window_t window = xcb_generate_id(s_->connection);
    // Override-redirect: no window manager may move it, should one run on the display.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(s_->connection, XCB_COPY_FROM_PARENT, window, s_->root, std::int16_t(x),
                      std::int16_t(y), std::uint16_t(width), std::uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(s_->connection, window);
    s_->windows.push_back(window);
    sync(s_->connection);
    return xcb_connection_has_error(s_->connection) == 0;
}

void ScreenPainter::destroyWindows() {
    std::lock_guard lock(s_->mutex);
    // The destructor calls this even when connect never ran, so a null connection returns at once.
    if (s_->connection == nullptr) {
        return;
    }
    for (xcb_window_t window : s_->windows) {
        xcb_destroy_window(s_->connection, window);
    }
    s_->windows.clear();
    sync(s_->connection);
}

bool ScreenPainter::drawPattern(int tick) {
    std::lock_guard lock(s_->mutex);
    const int w = s_->width;
    const int h = s_->height;
    // Eight colour bars that slide sideways, a band of noise that travels down the screen and a box
    // that bounces: large smooth areas, fine detail and motion, as a desktop with a video might have.
    const int barWidth = std::max(1, w / 8);
    // Nine bars because the offset shifts them left by up to barWidth − 1: with w = 1920 and tick
    // 10, barWidth is 240, the shift 40, bar 0 starts at −40 and bar 8 ends at 2120, past the
    // right edge.
    for (int bar = 0; bar < 9; ++bar) {
        const std::uint32_t colour = (std::uint32_t(bar * 31 + tick) * 0x010307u) & 0xffffffu;
        xcb_change_gc(s_->connection, s_->gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{std::int16_t(bar * barWidth - (tick * 4) % barWidth), 0,
                                std::uint16_t(barWidth), std::uint16_t(h)};
        xcb_poly_fill_rectangle(s_->connection, s_->root, s_->gc, 1, &r);
    }
    const int bandHeight = h / 4;
    if (bandHeight > 0) {
        // The band steps down 8 rows per tick and wraps at h − bandHeight so it always fits.
        const int bandY = (tick * 8) % std::max(1, h - bandHeight);
        putRows(s_->connection, s_->root, s_->gc, s_->depth, 0, bandY, w, bandHeight,
                s_->texture.constData());
    }
    const std::uint32_t white = 0xffffff;
    xcb_change_gc(s_->connection, s_->gc, XCB_GC_FOREGROUND, &white);
    const int box = std::max(8, h / 6);
    const int span = std::max(1, w - box);
    // position runs from 0 to 2 × span and is mirrored on the way back: with w = 1920 and h =
    // 1080, box is 180 and span 1740, and tick 200 gives 2400, so x = 3480 − 2400 = 1080.
    const int position = (tick * 12) % (2 * span);
    const xcb_rectangle_t r{std::int16_t(position < span ? position : 2 * span - position),
                            std::int16_t(h / 3), std::uint16_t(box), std::uint16_t(box)};
    xcb_poly_fill_rectangle(s_->connection, s_->root, s_->gc, 1, &r);
    sync(s_->connection);
    return xcb_connection_has_error(s_->connection) == 0;
}

void ScreenPainter::startAnimation(int fps) {
    stopAnimation();
    animation_ = std::jthread([this, fps](std::stop_token stop) {
        const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, fps));
        auto next = std::chrono::steady_clock::now();
        for (int tick = 0; !stop.stop_requested(); ++tick) {
            // The thread ends by itself on the first failed draw, such as a broken connection.
            if (!drawPattern(tick)) {
                return;
            }
            // Deadlines advance from the first one, not from the end of each draw, so drawing time
            // does not lower the rate; a late draw makes sleep_until return at once.
            next += interval;
            std::this_thread::sleep_until(next);
        }
    });
}

void ScreenPainter::stopAnimation() {
    if (animation_.joinable()) {
        animation_.request_stop();
        animation_.join();
    }
}

} // namespace quor
