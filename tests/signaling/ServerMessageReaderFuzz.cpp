// Feeds arbitrary bytes to the readers of the server's messages, as the session would meet them in a
// text frame, and checks that whatever a reader accepts keeps the promises the session relies on.
#include "signaling/ServerMessageReader.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace quor;

void require(bool condition) {
    if (!condition)
        std::abort();
}

constexpr quint64 kMaxId = 9223372036854775807ull;

void checkNode(const TopologyNode& node) {
    require(node.nodeId <= kMaxId);
    if (node.nodeId == 0) {
        require(!node.parentNodeId && node.depth == 0);
        return;
    }
    require(node.parentNodeId.has_value() == node.depth.has_value());
    require(!node.depth || *node.depth == 1 || *node.depth == 2);
}

void checkSelection(const std::optional<ParentSelection>& selection) {
    if (!selection)
        return;
    require(!selection->selectionId.trimmed().isEmpty());
    for (const ParentCandidate& candidate : selection->candidates)
        require((candidate.nodeId == 0) == (candidate.depth == 0) &&
                (candidate.depth == 0 || candidate.depth == 1));
}

void readEverything(const QJsonObject& message) {
    if (const auto receipt = wire::readRoomReceipt(message)) {
        require(!receipt->roomCode.isEmpty() && receipt->roomCode == receipt->roomCode.trimmed());
        checkSelection(receipt->selection);
        if (receipt->nodes) {
            for (const TopologyNode& node : *receipt->nodes)
                checkNode(node);
        }
    }
    if (const auto snapshot = wire::readTopologySnapshot(message)) {
        for (const TopologyNode& node : snapshot->nodes)
            checkNode(node);
    }
    if (const auto joined = wire::readNodeJoined(message))
        checkNode(joined->node);
    if (const auto left = wire::readNodeLeft(message))
        require(left->nodeId <= kMaxId && left->topologyRevision <= kMaxId);
    for (const auto& edge : {wire::readParentSelected(message), wire::readChildSelected(message)}) {
        if (edge)
            require(edge->childNodeId != 0 && edge->childNodeId != edge->parentNodeId &&
                    !edge->connectionId.isEmpty());
    }
    if (const auto reconnect = wire::readReconnectRequired(message))
        checkSelection(reconnect->selection);
    if (const auto signal = wire::readPeerSignal(message))
        require(signal->purpose == QStringLiteral("probe") || signal->purpose == QStringLiteral("media"));
    wire::readError(message);
    // The nested readers also meet whole messages: a server may put anything anywhere.
    checkSelection(wire::readParentSelection(message));
    if (const auto node = wire::readTopologyNode(message))
        checkNode(*node);
    wire::readParentCandidate(message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // The session reads frames as text first; invalid UTF-8 becomes replacement characters.
    const wire::ServerEnvelope envelope = wire::readServerEnvelope(QString::fromUtf8(bytes).toUtf8());
    if (envelope.status == wire::ServerEnvelope::Status::Ok)
        readEverything(envelope.object);
    else
        require(envelope.type.isEmpty() && envelope.object.isEmpty());
    return 0;
}
