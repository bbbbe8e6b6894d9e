#pragma once

#include <QString>

namespace quor {

// The room's media parameters as the server announces them. Reading a profile starts from these
// defaults and replaces each field that the message carries.
struct MediaProfile {
    QString quality; // a quality preset id such as "1080p60"
    int videoBitrateKbps = 0;
    QString mediaTransport = QStringLiteral("webrtc");
    QString videoCodec = QStringLiteral("h264");
    QString audioCodec = QStringLiteral("opus");
    int audioSampleRate = 48000;
    int audioChannels = 2;

    friend bool operator==(const MediaProfile&, const MediaProfile&) = default;
};

} // namespace quor
