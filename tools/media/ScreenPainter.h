#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

namespace quor {

// Draws onto the root window of the X display named by DISPLAY: known pictures for capture tests, and a
// moving pattern so that a display nobody uses (a private Xvfb) keeps changing while the video pipeline
// is measured. Never point it at a desktop someone works on.
class ScreenPainter {
public:
    ScreenPainter();
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    bool connect(QString& error);
    int rootWidth() const;
    int rootHeight() const;

    // Writes `height` rows of `width` BGRX pixels (tightly packed) at (x, y) and waits until the server
    // has drawn them.
    bool putImage(int x, int y, int width, int height, const QByteArray& bgrx);
    // Fills a rectangle with one 0xRRGGBB colour and waits until the server has drawn it.
    bool fill(int x, int y, int width, int height, std::uint32_t rgb);
    // Maps a child window of the root filled with one 0xRRGGBB background, as an application window would
    // appear, and waits until the server has shown it. The windows go away with `destroyWindows`.
    bool mapWindow(int x, int y, int width, int height, std::uint32_t rgb);
    void destroyWindows();
    // Draws frame number `tick` of the moving pattern over the whole root window.
    bool drawPattern(int tick);

    // Draws the moving pattern `fps` times a second on a thread of its own until `stopAnimation`.
    void startAnimation(int fps);
    void stopAnimation();

private:
    struct State;
    std::unique_ptr<State> s_;
    std::jthread animation_;
};

} // namespace quor
