#pragma once

#include <QStringList>

namespace quor::test {

// Runs `xrandr ARGS` against $DISPLAY; true when it exits with 0.
bool xrandr(const QStringList& arguments);

// Switches the output "screen" of a private Xvfb to a mode of this size and the screen to the same size
// (adding the mode first when needed).
bool setXvfbScreenSize(int width, int height);

} // namespace quor::test
