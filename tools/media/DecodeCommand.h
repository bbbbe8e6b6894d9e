#pragma once

#include <QStringList>

namespace quor {

// `quorvane-media decode --in FILE.h264 [--fps N]`: feeds the access units of an Annex-B file through the
// Viewer decoder pipeline and prints one JSON line of figures. Without --fps each access unit is submitted
// once the previous one has left the decoder (throughput, no drops); with --fps they arrive at N per second
// as from the network, so a slow decoder drops. Returns the process exit code.
int runDecodeCommand(const QStringList& arguments);

} // namespace quor
