#pragma once

#include <QString>
#include <QtGlobal>

namespace quor {

// The signaling server a session connects to, as the user stored it. Read afresh at every start of
// sharing or joining, so an edit never reaches a session that is already running.
struct ConnectionSettings {
    QString signalingServerHost; // trimmed; also the name the server's certificate must carry
    quint16 signalingServerPort = 443;
};

// The host used while the store holds none is the signaling module's built-in host.
inline constexpr quint16 kDefaultSignalingPort = 443;

// Store keys shared by the pages that read or write them.
inline constexpr char kSignalingHostKey[] = "connection/signalingServerHost";
inline constexpr char kSignalingPortKey[] = "connection/signalingServerPort";
inline constexpr char kDeveloperModeKey[] = "connection/developerMode";
inline constexpr char kViewerNicknameKey[] = "viewer/nickname";

// Missing keys read as their defaults; a stored port outside 1 to 65535, or one that is not a number,
// reads as 443. A stored blank host loads as an empty host.
ConnectionSettings loadConnectionSettings();

// Writes the host trimmed and the port.
void saveConnectionSettings(const ConnectionSettings& settings);

} // namespace quor
