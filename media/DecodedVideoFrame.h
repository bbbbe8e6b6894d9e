#pragma once

#include <QImage>
#include <QtGlobal>

namespace quor {

// The outcome of one decode call: at most one picture, stamped with the access unit that produced it.
struct DecodedVideoFrame {
    QImage image; // RGB32, the stream's display area; only meaningful while hasImage is true
    qint64 timestampUs = 0;
    quint64 receivedAtUs = 0;
    bool hasImage = false;
};

} // namespace quor
