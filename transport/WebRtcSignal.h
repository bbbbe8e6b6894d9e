#pragma once

#include <QJsonObject>
#include <QLatin1String>

namespace quor {

// The three WebRTC set-up payloads that a peer writes for the remote side: descriptions (offer and
// answer), ICE candidates and a request to restart ICE. The signaling sessions carry them without
// looking inside, so recognising them is kept apart from the WebRTC stack: code that only relays
// payloads links this and nothing else. The WebRTC media transport derives from this class, so that
// WebRtcMediaTransport::isWebRtcSignal names this same function.
class WebRtcSignal {
public:
    static constexpr QLatin1String kDescriptionType{"webrtc-description"};
    static constexpr QLatin1String kCandidateType{"webrtc-candidate"};
    static constexpr QLatin1String kRestartType{"webrtc-restart"};

    // True exactly when "type" is a string equal (case-sensitive) to one of the three payload types.
    static bool isWebRtcSignal(const QJsonObject& message);
};

} // namespace quor
