// The unit that travels through tracks, channels and the media handler chain.
#pragma once

#include "rtc/common.h"

#include <chrono>
#include <iterator>

namespace rtc {

// Media timing attached to a packetizer's input or a depacketizer's output: one per access unit or
// audio packet.
struct FrameInfo {
    FrameInfo(uint8_t payloadType, uint32_t timestamp)
        : payloadType(payloadType)
        , timestamp(timestamp) {}

    uint8_t payloadType;
    uint32_t timestamp; // RTP timestamp, in units of the track's clock rate
    // The same instant in seconds from the start of the stream, when the producer knows it.
    std::optional<std::chrono::duration<double>> timestampSeconds;
};

// A message is its payload octets plus what kind of payload it is. On media tracks RTP travels as
// Binary and RTCP as Control.
struct Message : binary {
    enum Type { Binary, String, Control, Reset };

    explicit Message(size_t size, Type type = Binary)
        : binary(size)
        , type(type) {}

    template <typename Iterator>
    Message(Iterator begin, Iterator end, Type type = Binary)
        : binary(begin, end)
        , type(type) {}

    Message(binary&& data, Type type = Binary)
        : binary(std::move(data))
        , type(type) {}

    Type type;
    unsigned int stream = 0; // SCTP stream id on data channels; unused on media tracks
    std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr message)>;

message_ptr make_message(size_t size, Message::Type type = Message::Binary, unsigned int stream = 0);
message_ptr make_message(binary&& data, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);

template <typename Iterator>
message_ptr make_message(Iterator begin, Iterator end, Message::Type type = Message::Binary,
                         unsigned int stream = 0, std::shared_ptr<FrameInfo> frameInfo = nullptr) {
    auto message = std::make_shared<Message>(begin, end, type);
    message->stream = stream;
    message->frameInfo = std::move(frameInfo);
    return message;
}

// A copy of the message's payload with the same type, stream and frame information.
message_ptr make_message(const Message& message);

} // namespace rtc
