#pragma once

#include <QString>

namespace quor {

// Everything the signaling server can be told: where its certificate is, how wide the relay tree may
// grow, how long it waits for clients before it steps in, and the bounds that keep one client from
// starving the others. Durations are in milliseconds; tests shorten them.
struct SignalingServerOptions {
    QString certificateFile; // PEM; with keyFile: wss (TLS 1.2+)
    QString keyFile;
    bool plain = false;  // ws without TLS (tests)
    int hostFanOut = 4;  // children the Host may have
    int relayFanOut = 3; // children a depth-1 Viewer may have
    int selectionWatchdogMs = 12000;
    int linkWatchdogMs = 30000;
    int resumeGraceMs = 30000;
    int reofferSpacingMs = 1000;
    int maxRooms = 1000;
    int maxNodesPerRoom = 64;
    int maxMessageBytes = 64 * 1024;
    int maxMessagesPerSecond = 50;
};

} // namespace quor
