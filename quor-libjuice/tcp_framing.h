// ICE-TCP framing (RFC 6544 section 3, using the RFC 4571 frame): every datagram on a stream is preceded
// by its length as a 16-bit big-endian integer. The buffers carry partial frames between poll passes.
#pragma once

#include "quor-libjuice/addr.h"
#include "quor-libjuice/udp.h"

#include <array>
#include <cstddef>

namespace quor::juice {

// Largest datagram one pending send can hold; ICE, DTLS and SRTP stay far below it.
constexpr std::size_t kTcpMaxDatagram = 2048;
// Returned by iceTcpRecv when the peer closed the stream.
constexpr int kTcpClosed = -ESHUTDOWN;

struct TcpFrameSendBuffer {
    std::array<char, 2 + kTcpMaxDatagram> data{};
    std::size_t length = 0;  // frame bytes, header included
    std::size_t written = 0; // bytes already handed to the socket
    bool pending = false;
};

struct TcpFrameReceiveBuffer {
    std::array<char, 2 + 65535> data{};
    std::size_t length = 0; // bytes of the current frame received so far, header included
};

void tcpClearSendBuffer(TcpFrameSendBuffer& buffer);
void tcpClearReceiveBuffer(TcpFrameReceiveBuffer& buffer);

// Frames and writes one datagram: the size when written completely; -EAGAIN when the rest stays pending
// for tcpFlush; -EMSGSIZE when it does not fit a frame; another -errno on failure.
int iceTcpSend(Socket sock, TcpFrameSendBuffer& buffer, const char* data, std::size_t size);
// Writes what is pending: 0 when done, -EAGAIN while some remains, another -errno on failure.
int iceTcpFlush(Socket sock, TcpFrameSendBuffer& buffer);
// One complete datagram (its length), -EAGAIN when none is complete yet, kTcpClosed when the peer closed,
// -EMSGSIZE when it would not fit the output, another -errno on failure.
int iceTcpRecv(Socket sock, TcpFrameReceiveBuffer& buffer, char* out, std::size_t outSize);

// A non-blocking stream socket with its connection started, or kInvalidSocket.
Socket tcpConnectNonBlocking(const AddrRecord& destination);

} // namespace quor::juice
