/*
 * Prints an optional error line and the fixed usage text for both subcommands to standard error.
 */
#include "tools/media/MediaToolUsage.h"

#include <cstdio>

namespace quor {

int printMediaToolUsage(const QString& message) {
    // An empty message, as main passes when no arguments are given, prints the usage alone.
    if (!message.isEmpty()) {
        std::fprintf(stderr, "quorvane-media: %s\n", message.toLocal8Bit().constData());
    }
    std::fputs("usage: quorvane-media encode --preset ID [--bitrate KBPS] --duration S --out FILE.h264\n"
               "                             [--animate FPS]\n"
               "  encode   run the Host video pipeline on $DISPLAY and write Annex-B H.264\n"
               "           --animate draws a moving pattern on the display first (private Xvfb only)\n"
               "       quorvane-media decode --in FILE.h264 [--fps N]\n"
               "  decode   feed an Annex-B H.264 file through the Viewer decoder pipeline; --fps paces the\n"
               "           access units as a live stream would (the decoder may then drop)\n",
               stderr);
    // Exit code 2 marks a usage error, apart from the 1 the encode command returns when a run
    // fails.
    return 2;
}

} // namespace quor
