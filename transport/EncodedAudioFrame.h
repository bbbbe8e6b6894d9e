#pragma once

#include <QByteArray>
#include <QMetaType>
#include <cstdint>

namespace quor {

// One Opus packet of 20 ms. `sequence` never travels on the wire: every producer and every receiving
// track numbers its packets afresh from 0.
struct EncodedAudioFrame {
    QByteArray data;
    quint32 sequence = 0;
    qint64 timestampUs = 0; // presentation time on the producing node's steady clock
    quint16 samplesPerChannel = 960;
    quint8 channels = 2;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::EncodedAudioFrame)
