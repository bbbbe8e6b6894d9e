/*
 * Writes and reads RFC 4571 frames over non-blocking stream sockets, keeping partial progress in
 * caller-owned buffers between calls. iceTcpSend builds the whole frame in the send buffer and
 * hands it to iceTcpFlush; after -EAGAIN the caller calls iceTcpFlush again until it returns 0.
 * iceTcpRecv reads the 2-byte header first and then exactly the rest of that frame, so bytes of
 * the next frame stay in the socket. tcpConnectNonBlocking opens the stream the framing runs on.
 */
#include "quor-libjuice/tcp_framing.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace quor::juice {
namespace {

constexpr std::size_t kHeaderSize = 2;

// Big-endian length from the first two bytes, valid only once both are received: 0x01 0x2C gives
// 300.
std::size_t frameLength(const TcpFrameReceiveBuffer& buffer) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(buffer.data[0])) << 8) |
           static_cast<unsigned char>(buffer.data[1]);
}

} // namespace

void tcpClearSendBuffer(TcpFrameSendBuffer& buffer) {
    buffer.length = 0;
    buffer.written = 0;
    buffer.pending = false;
}

void tcpClearReceiveBuffer(TcpFrameReceiveBuffer& buffer) {
    buffer.length = 0;
}

int iceTcpFlush(Socket sock, TcpFrameSendBuffer& buffer) {
    // Partial writes advance written, so a later call resumes mid-frame; the buffer is cleared
    // only once the last byte is sent.
    while (buffer.written < buffer.length) {
        const ssize_t sent =
            send(sock, buffer.data.data() + buffer.written, buffer.length - buffer.written, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
        buffer.written += static_cast<std::size_t>(sent);
    }
    tcpClearSendBuffer(buffer);
    return 0;
}

int iceTcpSend(Socket sock, TcpFrameSendBuffer& buffer, const char* data, std::size_t size) {
    if (size > kTcpMaxDatagram)
        return -EMSGSIZE;
    buffer.data[0] = static_cast<char>((size >> 8) & 0xFF);
    buffer.data[1] = static_cast<char>(size & 0xFF);
    std::memcpy(buffer.data.data() + kHeaderSize, data, size);
    buffer.length = kHeaderSize + size;
    buffer.written = 0;
    buffer.pending = true;
    const int result = iceTcpFlush(sock, buffer);
    if (result == 0)
        return static_cast<int>(size);
    // On -EAGAIN the frame stays pending for iceTcpFlush; any other failure discards it.
    if (result != -EAGAIN)
        tcpClearSendBuffer(buffer);
    return result;
}

int iceTcpRecv(Socket sock, TcpFrameReceiveBuffer& buffer, char* out, std::size_t outSize) {
    for (;;) {
        // A frame is complete when the buffer holds the header plus the announced length: header
        // 0x00 0x05 needs 7 bytes, and a zero-length frame completes with the header alone.
        if (buffer.length >= kHeaderSize && buffer.length == kHeaderSize + frameLength(buffer)) {
            const std::size_t size = frameLength(buffer);
            // Cleared before the size check, so a frame too large for out is dropped and reading
            // continues with the next frame.
            tcpClearReceiveBuffer(buffer);
            if (size > outSize)
                return -EMSGSIZE;
            std::memcpy(out, buffer.data.data() + kHeaderSize, size);
            return static_cast<int>(size);
        }
        // Asks only for what the current frame still lacks: first the 2 header bytes, then up to
        // header plus length, never into the following frame.
        const std::size_t wanted =
            buffer.length < kHeaderSize ? kHeaderSize : kHeaderSize + frameLength(buffer);
        const ssize_t received = recv(sock, buffer.data.data() + buffer.length, wanted - buffer.length, 0);
        if (received == 0)
            return kTcpClosed;
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
        buffer.length += static_cast<std::size_t>(received);
    }
}

Socket tcpConnectNonBlocking(const AddrRecord& destination) {
    const Socket sock =
        socket(destination.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0)
        return kInvalidSocket;
    // Checks and their answers are small and latency-bound.
    const int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // EINPROGRESS is the normal result of a non-blocking connect; the connection finishes later,
    // and the socket becomes writable when it does.
    if (connect(sock, reinterpret_cast<const sockaddr*>(&destination.addr), destination.len) != 0 &&
        errno != EINPROGRESS) {
        close(sock);
        return kInvalidSocket;
    }
    return sock;
}

} // namespace quor::juice
