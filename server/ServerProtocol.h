#pragma once

#include <QString>

// Names and numbers of room signaling protocol 4 as the server speaks it. The server keeps its own copy
// of these rather than sharing the client's, so that a change on one side is a visible decision on both.
namespace quor::server {

// Every message in both directions carries this number in "protocol".
inline constexpr int kProtocolVersion = 4;

// The one WebSocket path the server answers on.
inline const QString kSignalingPath = QStringLiteral("/signaling");

// Room codes are six ASCII digits.
inline constexpr int kRoomCodeDigits = 6;

// Display names longer than this are cut: they end up in every snapshot sent to the whole room.
inline constexpr int kMaxDisplayNameChars = 64;

// Connections beyond every room's full complement that may be open at once: clients that have not yet
// created or joined a room, or are being refused.
inline constexpr int kConnectionSlack = 64;

// Bytes waiting to be written to one client, above which it counts as no longer reading and is cut
// off: without a bound, a stalled client would make the server hold everything sent to it.
inline constexpr qint64 kMaxQueuedOutputBytes = 4 * 1024 * 1024;

// A connection must create or join a room within this time.
inline constexpr int kJoinDeadlineMs = 10000;

// Client to server.
inline const QString kCreateRoom = QStringLiteral("create-room");
inline const QString kJoinRoom = QStringLiteral("join-room");
inline const QString kSelectParent = QStringLiteral("select-parent");
inline const QString kLinkReady = QStringLiteral("link-ready");
inline const QString kLinkFailed = QStringLiteral("link-failed");
inline const QString kPeerSignal = QStringLiteral("peer-signal"); // both directions

// Server to client.
inline const QString kRoomCreated = QStringLiteral("room-created");
inline const QString kRoomResumed = QStringLiteral("room-resumed");
inline const QString kRoomJoined = QStringLiteral("room-joined");
inline const QString kTopologySnapshot = QStringLiteral("topology-snapshot");
inline const QString kNodeJoined = QStringLiteral("node-joined");
inline const QString kNodeLeft = QStringLiteral("node-left");
inline const QString kParentSelected = QStringLiteral("parent-selected");
inline const QString kChildSelected = QStringLiteral("child-selected");
inline const QString kReconnectRequired = QStringLiteral("reconnect-required");
inline const QString kError = QStringLiteral("error");
inline const QString kRoomClosed = QStringLiteral("room-closed");

inline const QString kHostRole = QStringLiteral("host");
inline const QString kViewerRole = QStringLiteral("viewer");
inline const QString kHostKind = QStringLiteral("host");
inline const QString kRelayKind = QStringLiteral("relay");
inline const QString kProbePurpose = QStringLiteral("probe");
inline const QString kMediaPurpose = QStringLiteral("media");

// Error codes the client recovers from: it logs them and carries on. (It also recovers from
// "no-parent-available", which this server never needs: an empty selection says the same.)
inline const QString kTopologyStale = QStringLiteral("topology-stale");
inline const QString kCandidateUnavailable = QStringLiteral("candidate-unavailable");
inline const QString kSignalNotAuthorized = QStringLiteral("signal-not-authorized");

// Error codes that end the client's session; the server closes the connection after sending one.
inline const QString kInvalidJson = QStringLiteral("invalid-json");
inline const QString kUnsupportedProtocol = QStringLiteral("unsupported-protocol");
inline const QString kUnknownType = QStringLiteral("unknown-type");
inline const QString kInvalidMessage = QStringLiteral("invalid-message");
inline const QString kBinaryNotSupported = QStringLiteral("binary-not-supported");
inline const QString kRateLimited = QStringLiteral("rate-limited");
inline const QString kNotInRoom = QStringLiteral("not-in-room");
inline const QString kAlreadyInRoom = QStringLiteral("already-in-room");
inline const QString kRoomNotFound = QStringLiteral("room-not-found");
inline const QString kRoomFull = QStringLiteral("room-full");
inline const QString kServerFull = QStringLiteral("server-full");
inline const QString kResumeRejected = QStringLiteral("resume-rejected");
inline const QString kJoinTimeout = QStringLiteral("join-timeout");

// Reasons carried by "reconnect-required".
inline const QString kReasonParentLeft = QStringLiteral("parent-left");
inline const QString kReasonLinkFailed = QStringLiteral("link-failed");
inline const QString kReasonLinkTimeout = QStringLiteral("link-timeout");
inline const QString kReasonSelectionTimeout = QStringLiteral("selection-timeout");
inline const QString kReasonCandidateUnavailable = QStringLiteral("candidate-unavailable");
inline const QString kReasonParentAvailable = QStringLiteral("parent-available");

} // namespace quor::server
