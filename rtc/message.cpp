/*
 * Builds shared Message objects from a size, from a moved-in buffer or as a copy of another
 * message, and sets the stream and frame information on each new message.
 */
#include "rtc/message.h"

namespace rtc {

message_ptr make_message(size_t size, Message::Type type, unsigned int stream) {
    auto message = std::make_shared<Message>(size, type);
    message->stream = stream;
    return message;
}

message_ptr make_message(binary&& data, Message::Type type, unsigned int stream,
                         std::shared_ptr<FrameInfo> frameInfo) {
    auto message = std::make_shared<Message>(std::move(data), type);
    message->stream = stream;
    message->frameInfo = std::move(frameInfo);
    return message;
}

message_ptr make_message(const Message& message) {
    auto copy = std::make_shared<Message>(message.begin(), message.end(), message.type);
    copy->stream = message.stream;
    // The frame information is shared, not duplicated: both messages then point at one FrameInfo.
    copy->frameInfo = message.frameInfo;
    return copy;
}

} // namespace rtc
