// Fuzz target for the server's reader of protocol 3 client messages: any bytes must give a message or
// an error, never a crash, a hang or a read out of bounds.
#include "server/StarClientMessage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const quor::StarClientMessageRead read = quor::readStarClientMessage(bytes);
    if (read.message.has_value() == read.errorCode.isEmpty() &&
        (!read.message || !read.message->viewerId || *read.message->viewerId > 0)) {
        quor::speaksStarProtocol(bytes);
        return 0;
    }
    __builtin_trap(); // a message and an error at once, neither, or a relay naming viewer 0
}
