/*
 * Replays a LoopbackScript in place of a sound server. The add*Packet builders store raw sample
 * bytes with a frame count. startStream queues every packet at once, nextPacket shows the front
 * packet without removing it, and releasePacket removes it. Once the queue is empty, the first
 * read succeeds with an empty packet and later reads fail if the script has a read error.
 */
#include "ScriptedLoopbackSource.h"

#include <cstring>

namespace quor::test {
namespace {

template <typename T>
std::vector<std::uint8_t> toBytes(const std::vector<T>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(T));
    // Bytes are copied in host order, so integer packets come out in the machine's native
    // endianness.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

} // namespace

void LoopbackScript::addFloatPacket(const std::vector<float>& samples) {
    // The frame count uses the channel count the format has when this builder is called, so set
    // the format before adding packets. For example, 1920 floats in stereo give 960 frames, and a
    // partial frame is dropped by the integer division.
    packets.push_back({toBytes(samples), static_cast<int>(samples.size()) / format.channels, false});
}

void LoopbackScript::addInt16Packet(const std::vector<std::int16_t>& samples) {
    packets.push_back({toBytes(samples), static_cast<int>(samples.size()) / format.channels, false});
}

void LoopbackScript::addInt32Packet(const std::vector<std::int32_t>& samples) {
    packets.push_back({toBytes(samples), static_cast<int>(samples.size()) / format.channels, false});
}

void LoopbackScript::addSilentPacket(int frames) {
    packets.push_back({{}, frames, true});
}

ScriptedLoopbackSource::ScriptedLoopbackSource(LoopbackScript script)
    : script_(std::move(script)) {}

bool ScriptedLoopbackSource::openDevice(Format& format, QString& error) {
    if (!script_.openError.isEmpty()) {
        error = script_.openError;
        return false;
    }
    format = script_.format;
    return true;
}

bool ScriptedLoopbackSource::startStream(QString& error) {
    if (!script_.startError.isEmpty()) {
        error = script_.startError;
        return false;
    }
    // The queue is refilled from the script on every start, so a restarted stream replays all the
    // packets.
    waiting_.assign(script_.packets.begin(), script_.packets.end());
    return true;
}

bool ScriptedLoopbackSource::nextPacket(Packet& packet, QString& error) {
    packet = {};
    if (waiting_.empty()) {
        // The first read that finds nothing succeeds, so the packets before a failure still become frames.
        if (!script_.readError.isEmpty() && idleReported_) {
            error = script_.readError;
            return false;
        }
        idleReported_ = true;
        return true;
    }
    const auto& next = waiting_.front();
    // The pointer refers to bytes held by the front of the queue and stays valid until
    // releasePacket removes that packet.
    packet.data = next.silent ? nullptr : next.bytes.data();
    packet.frames = next.frames;
    packet.silent = next.silent;
    // Only a packet handed out here is removed on release, so a release after an empty read does
    // not consume a queued packet.
    holding_ = true;
    return true;
}

void ScriptedLoopbackSource::releasePacket() {
    if (holding_ && !waiting_.empty()) {
        waiting_.pop_front();
    }
    holding_ = false;
}

void ScriptedLoopbackSource::close() {
    ++closeCount_;
    // Unread packets are discarded, so a later startStream begins again from the full script.
    waiting_.clear();
    holding_ = false;
}

} // namespace quor::test
