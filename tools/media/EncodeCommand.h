#pragma once

#include <QStringList>

namespace quor {

// `quorvane-media encode --preset ID [--bitrate KBPS] --duration S --out FILE.h264 [--animate FPS]`:
// runs the Host media pipeline on the current X display for S seconds, writes its access units to an
// Annex-B file and prints one JSON line of figures. Returns the process exit code.
int runEncodeCommand(const QStringList& arguments);

} // namespace quor
