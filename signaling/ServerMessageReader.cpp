/*
 * Turns the signaling server's JSON text into typed messages. readServerEnvelope() parses the
 * text, checks the protocol version and extracts the type. Per-type readers then check each field
 * with the WireFieldReader helpers and return no message at all when a required field or a
 * structural rule fails, so a caller never sees a half-read one. Nested lists of candidates and
 * nodes are all-or-nothing, and the optional "selection" and "nodes" parts may be missing or null
 * but must be valid when present.
 */
#include "signaling/ServerMessageReader.h"

#include "signaling/SignalingConstants.h"
#include "signaling/WireFieldReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace quor::wire {

namespace {

// The Host's node id, the same value that RoomTopology and the session's role check use.
constexpr quint64 kHostNodeId = 0;

// Wire field names; changing a spelling changes which messages are accepted.
const QString kKeyCandidates = QStringLiteral("candidates");
const QString kKeyChildNodeId = QStringLiteral("childNodeId");
const QString kKeyCode = QStringLiteral("code");
const QString kKeyConnectionId = QStringLiteral("connectionId");
const QString kKeyDepth = QStringLiteral("depth");
const QString kKeyDisplayName = QStringLiteral("displayName");
const QString kKeyKind = QStringLiteral("kind");
const QString kKeyMeasuredRttMs = QStringLiteral("measuredRttMs");
const QString kKeyMediaProfile = QStringLiteral("mediaProfile");
const QString kKeyMessage = QStringLiteral("message");
const QString kKeyNode = QStringLiteral("node");
const QString kKeyNodeId = QStringLiteral("nodeId");
const QString kKeyNodes = QStringLiteral("nodes");
const QString kKeyParentNodeId = QStringLiteral("parentNodeId");
const QString kKeyPayload = QStringLiteral("payload");
const QString kKeyPreviousParentNodeId = QStringLiteral("previousParentNodeId");
const QString kKeyProtocol = QStringLiteral("protocol");
const QString kKeyPurpose = QStringLiteral("purpose");
const QString kKeyReason = QStringLiteral("reason");
const QString kKeyRelayReady = QStringLiteral("relayReady");
const QString kKeyResumeToken = QStringLiteral("resumeToken");
const QString kKeyRoomCode = QStringLiteral("roomCode");
const QString kKeySelection = QStringLiteral("selection");
const QString kKeySelectionId = QStringLiteral("selectionId");
const QString kKeySourceNodeId = QStringLiteral("sourceNodeId");
const QString kKeyTopologyRevision = QStringLiteral("topologyRevision");
const QString kKeyType = QStringLiteral("type");

bool isAbsent(const QJsonValue& value) {
    // A missing key yields an undefined value; an explicit null is treated the same.
    return value.isUndefined() || value.isNull();
}

// "selection" and "nodes" may be left out or null; when given they must be valid.
template <typename T, typename Reader>
bool readOptional(const QJsonValue& value, Reader reader, std::optional<T>& out) {
    // Reset first so that a reused optional never keeps an earlier value.
    out.reset();
    if (isAbsent(value))
        return true;
    // Fails only when a value is present and the reader rejects it: "selection": null gives true
    // with no selection, while "selection": 5 gives false and rejects the whole message.
    out = reader(value);
    return out.has_value();
}

// Shared by parent-selected and child-selected. Revision, parent, child and connection id are all
// required.
std::optional<ParentEdgeMessage> readEdge(const QJsonObject& message) {
    const auto revision = readId(message.value(kKeyTopologyRevision));
    const auto parent = readId(message.value(kKeyParentNodeId));
    const auto child = readId(message.value(kKeyChildNodeId));
    const auto connectionId = readRequiredText(message.value(kKeyConnectionId));
    if (!revision || !parent || !child || !connectionId)
        return std::nullopt;
    // The Host can never be a child, and a node cannot be its own parent;
    // RoomTopology::applyParentEdge checks the same again.
    if (*child == kHostNodeId || *parent == *child)
        return std::nullopt;
    ParentEdgeMessage edge;
    edge.topologyRevision = *revision;
    edge.parentNodeId = *parent;
    edge.childNodeId = *child;
    edge.connectionId = *connectionId;
    const QJsonValue rtt = message.value(kKeyMeasuredRttMs);
    // -1 marks a missing or non-numeric RTT.
    edge.measuredRttMs = rtt.isDouble() ? rtt.toDouble() : -1.0;
    return edge;
}

} // namespace

ServerEnvelope readServerEnvelope(const QByteArray& utf8) {
    ServerEnvelope envelope;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    // A parse error or a non-object leaves the envelope with its default status, type and object.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return envelope;
    QJsonObject object = document.object();
    // A missing protocol field is read with the fallback 0.
    if (readSmallInteger(object.value(kKeyProtocol), 0) != signaling::kProtocolVersion) {
        envelope.status = ServerEnvelope::Status::IncompatibleProtocol;
        return envelope;
    }
    envelope.status = ServerEnvelope::Status::Ok;
    // A missing type reads as an empty string with status Ok; the session then matches no handler
    // for it.
    envelope.type = readText(object.value(kKeyType));
    envelope.object = std::move(object);
    return envelope;
}

// The three receipt types share one layout, read by readRoomReceipt().
bool isRoomReceiptType(const QString& type) {
    return type == signaling::kRoomCreated || type == signaling::kRoomResumed ||
           type == signaling::kRoomJoined;
}

std::optional<ParentCandidate> readParentCandidate(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto nodeId = readId(object.value(kKeyNodeId));
    const auto depth = readWholeNumber(object.value(kKeyDepth));
    // A candidate sits at depth 0 or 1, so a child hung under it lands at depth 2 at most.
    if (!nodeId || !depth || (*depth != 0 && *depth != 1))
        return std::nullopt;
    const bool isHost = *nodeId == kHostNodeId;
    // Node id 0 must come with depth 0 and every other id with depth 1; {nodeId 7, depth 0} and
    // {nodeId 0, depth 1} are both rejected.
    if (isHost != (*depth == 0))
        return std::nullopt;
    const QString kind = readText(object.value(kKeyKind));
    // "kind" may be left out, but when present it must match the role implied by the id.
    if (!kind.isEmpty() && kind != (isHost ? signaling::kHostNodeKind : signaling::kRelayNodeKind))
        return std::nullopt;
    return ParentCandidate{*nodeId, static_cast<int>(*depth), readText(object.value(kKeyDisplayName))};
}

std::optional<ParentSelection> readParentSelection(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto selectionId = readRequiredText(object.value(kKeySelectionId));
    const QJsonValue candidates = object.value(kKeyCandidates);
    // The candidates key must hold an array; an empty array is a valid round with no candidates.
    if (!selectionId || !candidates.isArray())
        return std::nullopt;
    ParentSelection selection;
    selection.selectionId = *selectionId;
    const QJsonArray array = candidates.toArray();
    selection.candidates.reserve(array.size());
    for (const QJsonValue& element : array) {
        const auto candidate = readParentCandidate(element);
        if (!candidate)
            return std::nullopt; // one bad candidate spoils the whole round
        selection.candidates.append(*candidate);
    }
    return selection;
}

std::optional<TopologyNode> readTopologyNode(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto nodeId = readId(object.value(kKeyNodeId));
    if (!nodeId)
        return std::nullopt;
    TopologyNode node;
    node.nodeId = *nodeId;
    // Display name and relay flag are read leniently, while the parent id, when present, must be a
    // valid id.
    node.displayName = readText(object.value(kKeyDisplayName));
    node.relayReady = readFlag(object.value(kKeyRelayReady));
    if (!readOptionalId(object.value(kKeyParentNodeId), node.parentNodeId))
        return std::nullopt;
    const QJsonValue depthValue = object.value(kKeyDepth);
    if (!isAbsent(depthValue)) {
        const auto depth = readWholeNumber(depthValue);
        // Depth is optional, but when given it must be a whole number from 0 to 2.
        if (!depth || *depth < 0 || *depth > 2)
            return std::nullopt;
        node.depth = static_cast<int>(*depth);
    }
    if (node.nodeId == kHostNodeId) {
        if (node.parentNodeId)
            return std::nullopt;
        node.depth = 0; // the Host is the root whatever the server says
        return node;
    }
    // A Viewer carries parent and depth together or neither, and never depth 0: {nodeId 5,
    // parentNodeId 0, depth 1} and {nodeId 5} pass, {nodeId 5, depth 1} fails.
    if (node.parentNodeId.has_value() != node.depth.has_value() || node.depth == 0)
        return std::nullopt;
    return node;
}

// One bad node rejects the list; duplicate ids pass here, and applySnapshot keeps the later
// record.
std::optional<QList<TopologyNode>> readNodeList(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QList<TopologyNode> nodes;
    nodes.reserve(array.size());
    for (const QJsonValue& element : array) {
        const auto node = readTopologyNode(element);
        if (!node)
            return std::nullopt;
        nodes.append(*node);
    }
    return nodes;
}

// Quality falls back to empty and bitrate to 0; the other fields keep MediaProfile's defaults when
// missing or of the wrong type. A bitrate of 0 is what the session treats as "no usable profile".
MediaProfile readMediaProfile(const QJsonObject& object) {
    MediaProfile profile;
    // Accepts only a JSON string and falls back otherwise, even for an empty string.
    const auto textOr = [&object](const QString& key, const QString& fallback) {
        const QJsonValue value = object.value(key);
        return value.isString() ? value.toString() : fallback;
    };
    profile.quality = readText(object.value(QStringLiteral("quality")));
    profile.videoBitrateKbps = readSmallInteger(object.value(QStringLiteral("videoBitrateKbps")), 0);
    profile.mediaTransport = textOr(QStringLiteral("mediaTransport"), profile.mediaTransport);
    profile.videoCodec = textOr(QStringLiteral("videoCodec"), profile.videoCodec);
    profile.audioCodec = textOr(QStringLiteral("audioCodec"), profile.audioCodec);
    profile.audioSampleRate =
        readSmallInteger(object.value(QStringLiteral("audioSampleRate")), profile.audioSampleRate);
    profile.audioChannels =
        readSmallInteger(object.value(QStringLiteral("audioChannels")), profile.audioChannels);
    return profile;
}

std::optional<RoomReceipt> readRoomReceipt(const QJsonObject& message) {
    const auto roomCode = readRequiredText(message.value(kKeyRoomCode));
    const auto nodeId = readId(message.value(kKeyNodeId));
    const auto revision = readId(message.value(kKeyTopologyRevision));
    const QJsonValue profile = message.value(kKeyMediaProfile);
    // Room code, node id, revision and a profile object are required; the resume token may be
    // missing and then reads as empty.
    if (!roomCode || !nodeId || !revision || !profile.isObject())
        return std::nullopt;
    RoomReceipt receipt;
    receipt.roomCode = *roomCode;
    receipt.nodeId = *nodeId;
    receipt.topologyRevision = *revision;
    receipt.mediaProfile = readMediaProfile(profile.toObject());
    receipt.resumeToken = readText(message.value(kKeyResumeToken));
    // An invalid selection or node list rejects the whole receipt, not just that part.
    if (!readOptional(message.value(kKeySelection), readParentSelection, receipt.selection) ||
        !readOptional(message.value(kKeyNodes), readNodeList, receipt.nodes))
        return std::nullopt;
    return receipt;
}

std::optional<TopologySnapshotMessage> readTopologySnapshot(const QJsonObject& message) {
    const auto revision = readId(message.value(kKeyTopologyRevision));
    // Unlike in a receipt, the node list is required here.
    auto nodes = readNodeList(message.value(kKeyNodes));
    if (!revision || !nodes)
        return std::nullopt;
    return TopologySnapshotMessage{*revision, std::move(*nodes)};
}

std::optional<NodeJoinedMessage> readNodeJoined(const QJsonObject& message) {
    const auto revision = readId(message.value(kKeyTopologyRevision));
    auto node = readTopologyNode(message.value(kKeyNode));
    if (!revision || !node)
        return std::nullopt;
    return NodeJoinedMessage{*revision, std::move(*node)};
}

// Only revision and node id are read; the session's model detaches the node's children.
std::optional<NodeLeftMessage> readNodeLeft(const QJsonObject& message) {
    const auto revision = readId(message.value(kKeyTopologyRevision));
    const auto nodeId = readId(message.value(kKeyNodeId));
    if (!revision || !nodeId)
        return std::nullopt;
    return NodeLeftMessage{*revision, *nodeId};
}

std::optional<ParentEdgeMessage> readParentSelected(const QJsonObject& message) {
    auto edge = readEdge(message);
    if (!edge)
        return std::nullopt;
    // Without a profile the defaults stand, so a bitrate of 0 tells the session to keep its own.
    const QJsonValue profile = message.value(kKeyMediaProfile);
    if (profile.isObject())
        edge->mediaProfile = readMediaProfile(profile.toObject());
    return edge;
}

// No profile is read, so the edge keeps MediaProfile's defaults.
std::optional<ParentEdgeMessage> readChildSelected(const QJsonObject& message) {
    return readEdge(message);
}

// Only the revision is required; the reason may be empty. A previous parent id or selection that
// is present but unreadable rejects the message.
std::optional<ReconnectRequiredMessage> readReconnectRequired(const QJsonObject& message) {
    const auto revision = readId(message.value(kKeyTopologyRevision));
    if (!revision)
        return std::nullopt;
    ReconnectRequiredMessage reconnect;
    reconnect.topologyRevision = *revision;
    reconnect.reason = readText(message.value(kKeyReason));
    if (!readOptionalId(message.value(kKeyPreviousParentNodeId), reconnect.previousParentNodeId) ||
        !readOptional(message.value(kKeySelection), readParentSelection, reconnect.selection))
        return std::nullopt;
    return reconnect;
}

std::optional<PeerSignalMessage> readPeerSignal(const QJsonObject& message) {
    const auto source = readId(message.value(kKeySourceNodeId));
    const auto connectionId = readRequiredText(message.value(kKeyConnectionId));
    const auto purpose = readRequiredText(message.value(kKeyPurpose));
    const QJsonValue payload = message.value(kKeyPayload);
    if (!source || !connectionId || !purpose || !payload.isObject())
        return std::nullopt;
    // Limited to the same two purposes the session allows when sending.
    if (*purpose != signaling::kProbePurpose && *purpose != signaling::kMediaPurpose)
        return std::nullopt;
    // The selection id is optional and reads as empty when missing.
    return PeerSignalMessage{*source, *connectionId, *purpose, payload.toObject(),
                             readText(message.value(kKeySelectionId))};
}

// Never fails: missing fields read as empty, and the session supplies fallback text for an empty
// message.
ErrorMessage readError(const QJsonObject& message) {
    return ErrorMessage{readText(message.value(kKeyCode)), readText(message.value(kKeyMessage))};
}

} // namespace quor::wire
