// SCTP over DTLS (RFC 8261) with usrsctp in its AF_CONN mode: our DTLS layer is SCTP's "wire". Both
// ends use port 5000 (RFC 8841 default) and connect at the same time, which SCTP allows. Messages
// carry the data channel PPIDs of RFC 8831 section 8; a channel closes by resetting its outgoing
// stream (RFC 6525, RFC 8831 section 6.7).
//
// Threads: send(), closeStream() and setReliability() from any thread. usrsctp calls back on its own
// threads or inside conninput; those callbacks only queue work, which the transport's executor runs
// in order: received messages, stream resets and state changes reach the upper layer there.
#pragma once

#include "rtc/serialexecutor.h"
#include "rtc/transport.h"

#include <deque>
#include <map>
#include <unordered_map>

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc {

class SctpTransport : public Transport {
public:
    // RFC 8831 section 8: payload protocol identifiers.
    static constexpr uint32_t kPpidControl = 50;
    static constexpr uint32_t kPpidString = 51;
    static constexpr uint32_t kPpidBinary = 53;
    static constexpr uint32_t kPpidStringEmpty = 56;
    static constexpr uint32_t kPpidBinaryEmpty = 57;
    static constexpr uint16_t kDefaultPort = 5000;
    // The a=max-message-size we announce and accept (RFC 8841 section 6).
    static constexpr size_t kMaxMessageSize = 256 * 1024;
    // Beyond this many octets waiting for usrsctp's send buffer, send() refuses new messages.
    static constexpr size_t kMaxBufferedAmount = 16 * 1024 * 1024;

    struct Reliability {
        enum class Type { Reliable, Retransmits, Lifetime };
        Type type = Type::Reliable;
        bool unordered = false;
        uint32_t value = 0; // retransmissions, or lifetime in milliseconds
    };

    // mtu: the DTLS datagram size; SCTP packets are kept small enough to fit in one record.
    SctpTransport(std::shared_ptr<Transport> lower, size_t mtu, uint16_t port = kDefaultPort);
    ~SctpTransport() override;

    // Opens the association; call once the lower layer is connected.
    void start() override;
    // Aborts the association and releases the socket; nothing more is delivered after it returns
    // (apart from its own Disconnected state change). Final: the transport cannot start again.
    void stop() override;
    // message->stream is the stream id; the type chooses the PPID (Control, String or Binary). false
    // when not connected, too large, or the send buffer is full.
    bool send(message_ptr message) override;

    void setReliability(uint16_t stream, Reliability reliability);
    // Resets our outgoing stream; the peer answers by resetting its own (both ends get a Reset
    // message for the stream).
    bool closeStream(uint16_t stream);
    size_t bufferedAmount() const;

protected:
    void incoming(message_ptr message) override;

private:
    struct Pending {
        message_ptr message;
    };

    static int onConnOutput(void* address, void* data, size_t size, uint8_t tos, uint8_t setDf);
    static int onReceive(struct socket* socket, union sctp_sockstore address, void* data, size_t size,
                         struct sctp_rcvinfo info, int flags, void* context);
    static int onSendSpace(struct socket* socket, uint32_t free, void* context);
    static std::shared_ptr<SctpTransport> find(uintptr_t id);

    bool configureSocket();
    void handleData(binary data, uint16_t stream, uint32_t ppid, bool complete);
    void handleNotification(const binary& data);
    bool trySendLocked(const message_ptr& message);
    void flushPending();

    const uintptr_t mId; // our usrsctp address and callback context; never reused
    const size_t mMtu;
    const uint16_t mPort;
    SerialExecutor mExecutor{"sctp"};

    mutable std::mutex mMutex; // guards the fields below
    struct socket* mSocket = nullptr;
    std::map<uint16_t, Reliability> mReliability;
    std::deque<message_ptr> mPending; // waits for send buffer space; bounded by kMaxBufferedAmount
    size_t mPendingBytes = 0;
    bool mConnected = false;
    // Parts of messages that usrsctp delivers in pieces (partial delivery), by stream; touched on
    // the executor only.
    std::unordered_map<uint16_t, binary> mPartial;
};

} // namespace rtc
