#pragma once

#include <QByteArray>
#include <QMetaType>
#include <cstdint>

namespace quor {

// One H.264 access unit in Annex-B form. A value type: copies share the payload, and nobody changes the
// payload of a record it received, so relaying a frame is copying the record.
struct EncodedVideoFrame {
    QByteArray data;
    quint32 frameId = 0;
    qint64 timestampUs = 0;   // presentation time on the producing node's steady clock
    quint64 receivedAtUs = 0; // steady-clock time of receipt; 0 on the Host
    bool keyFrame = false;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::EncodedVideoFrame)
