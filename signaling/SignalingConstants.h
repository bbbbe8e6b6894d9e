#pragma once

#include <QString>
#include <QStringList>

// Constants of room signaling protocol 4, shared by every component that speaks it or reacts to it.
// They are built once during static initialisation; an inline variable is initialised before anything
// defined later in a translation unit that includes this header.
namespace quor::signaling {

// Every message in both directions carries this number in "protocol".
inline constexpr int kProtocolVersion = 4;

// WebSocket path of the signaling endpoint on the server.
inline const QString kSignalingPath = QStringLiteral("/signaling");

// A frame or message above this size is refused by the WebSocket layer, which ends the connection.
inline constexpr qint64 kMaxIncomingBytes = 65536;

// "kind" of a candidate parent: the Host, or a Viewer that relays.
inline const QString kHostNodeKind = QStringLiteral("host");
inline const QString kRelayNodeKind = QStringLiteral("relay");

// "error" codes after which the session carries on; every other code ends it.
// The order is the order in which the session compares them.
inline const QStringList kRecoverableErrorCodes = {
    QStringLiteral("topology-stale"),
    QStringLiteral("candidate-unavailable"),
    QStringLiteral("signal-not-authorized"),
    QStringLiteral("no-parent-available"),
};

// "purpose" of a "peer-signal": a probe link or a media link (upstream or downstream).
inline const QString kProbePurpose = QStringLiteral("probe");
inline const QString kMediaPurpose = QStringLiteral("media");

// Status text while a Viewer rebuilds its upstream link.
inline const QString kRelinkNotice = QStringLiteral("链路发生变化，正在重新建立连接");

// Default signaling host of the connection settings; the pages add the port. The program ships with
// its own server (quorvane-server), which listens on loopback unless told otherwise, so the default
// points there and a fresh install never talks to a host nobody configured.
inline const QString kBuiltInSignalingHost = QStringLiteral("localhost");

// STUN server given to the WebRTC transport on port kBuiltInStunPort. Loopback for the same reason:
// a deployment that needs server-reflexive candidates names its own STUN server.
inline const QString kBuiltInStunServer = QStringLiteral("127.0.0.1");
inline constexpr int kBuiltInStunPort = 3478;

// Message types, client to server.
inline const QString kCreateRoom = QStringLiteral("create-room");
inline const QString kJoinRoom = QStringLiteral("join-room");
inline const QString kSelectParent = QStringLiteral("select-parent");
inline const QString kLinkReady = QStringLiteral("link-ready");
inline const QString kLinkFailed = QStringLiteral("link-failed");
inline const QString kPeerSignal = QStringLiteral("peer-signal"); // both directions

// Message types, server to client.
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

// Roles a node announces when it creates or joins a room.
inline const QString kHostRole = QStringLiteral("host");
inline const QString kViewerRole = QStringLiteral("viewer");

} // namespace quor::signaling
