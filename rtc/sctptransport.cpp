/*
 * Runs an SCTP association over a lower transport with usrsctp: packets usrsctp emits reach
 * onConnOutput and go down, and packets from below enter through incoming. The transport's numeric
 * id is both its usrsctp address and its callback context. A process-wide registry of weak
 * pointers turns that id back into the transport, so a callback for a stopped or destroyed one
 * finds nothing. Callbacks only post work to the executor, where data is reassembled and delivered
 * and notifications change state. Outgoing messages go straight to usrsctp or wait in a
 * byte-bounded queue that drains when send space returns.
 */
#include "rtc/sctptransport.h"

#include "rtc/log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <usrsctp.h>

namespace rtc {

namespace {

// Fewer streams than the 65535 allowed keep usrsctp's per-association memory small; RFC 8831
// section 6.2 lets the ends use whatever both agreed to in INIT.
constexpr uint16_t kStreamCount = 1024;
// Large buffers: media peers send statistics and path vectors in bursts.
constexpr int kBufferSize = 1024 * 1024;
// DTLS record overhead (13 header + up to 16 tag/IV + padding) plus the SCTP common header: what
// leaves usrsctp must fit one DTLS record in one datagram.
constexpr size_t kDtlsOverhead = 13 + 16 + 16 + 8;
// Wake the send-space callback once this much room exists again.
constexpr uint32_t kSendThreshold = 64 * 1024;

std::mutex gRegistryMutex; // guards gRegistry
std::map<uintptr_t, std::weak_ptr<SctpTransport>> gRegistry;
// Starts at 1, so no transport's address is a null pointer.
std::atomic<uintptr_t> gNextId{1};

// usrsctp is global to the process: the first transport's callback and these settings serve every
// later transport, and call_once keeps concurrent constructors from initialising it twice.
void initializeStack(int (*output)(void*, void*, size_t, uint8_t, uint8_t)) {
    static std::once_flag once;
    std::call_once(once, [output] {
        usrsctp_init(0, output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);       // partial reliability for unreliable channels
        usrsctp_sysctl_set_sctp_reconfig_enable(1); // stream reset closes channels
        usrsctp_sysctl_set_sctp_nrsack_enable(0);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        usrsctp_sysctl_set_sctp_init_rto_max_default(10000); // recover from loss in seconds, not a minute
        usrsctp_sysctl_set_sctp_rto_max_default(10000);
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
        usrsctp_sysctl_set_sctp_sendspace(kBufferSize);
        usrsctp_sysctl_set_sctp_recvspace(kBufferSize);
    });
}

// The empty variants mark a message sent as one placeholder octet; for example, an empty String
// message gets 56 and a 3-octet Binary one gets 53.
uint32_t ppidFor(const Message& message) {
    if (message.type == Message::Control)
        return SctpTransport::kPpidControl;
    if (message.type == Message::String)
        return message.empty() ? SctpTransport::kPpidStringEmpty : SctpTransport::kPpidString;
    return message.empty() ? SctpTransport::kPpidBinaryEmpty : SctpTransport::kPpidBinary;
}

} // namespace

SctpTransport::SctpTransport(std::shared_ptr<Transport> lower, size_t mtu, uint16_t port)
    : Transport(std::move(lower))
    , mId(gNextId++)
    , mMtu(mtu)
    , mPort(port) {
    initializeStack(onConnOutput);
}

SctpTransport::~SctpTransport() {
    stop();
    mExecutor.stop();
}

std::shared_ptr<SctpTransport> SctpTransport::find(uintptr_t id) {
    std::lock_guard lock(gRegistryMutex);
    auto it = gRegistry.find(id);
    return it == gRegistry.end() ? nullptr : it->second.lock();
}

void SctpTransport::start() {
    {
        std::lock_guard lock(gRegistryMutex);
        // Registered before anything can call back, because the connect in configureSocket already
        // makes usrsctp emit packets to onConnOutput, which looks this id up. shared_from_this
        // requires the transport to be owned by a shared_ptr.
        gRegistry[mId] = std::static_pointer_cast<SctpTransport>(shared_from_this());
    }
    usrsctp_register_address(reinterpret_cast<void*>(mId));
    Transport::start();
    changeState(State::Connecting);
    // A failed setup leaves the transport Failed; a socket already created stays in mSocket until
    // stop releases it.
    if (!configureSocket()) {
        log(LogLevel::Error, "SCTP: the socket could not be set up: ", std::strerror(errno));
        changeState(State::Failed);
    }
}

bool SctpTransport::configureSocket() {
    std::lock_guard lock(mMutex);
    mSocket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, onReceive, onSendSpace, kSendThreshold,
                             reinterpret_cast<void*>(mId));
    if (!mSocket)
        return false;
    // Non-blocking, so a full buffer makes sends fail with EWOULDBLOCK or EAGAIN, which send and
    // flushPending use to queue instead of waiting.
    usrsctp_set_non_blocking(mSocket, 1);
    // Abort rather than linger on close: the peer learns from the DTLS close or the stream resets.
    linger abortOnClose{1, 0};
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    const int on = 1;
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreamCount;
    init.sinit_max_instreams = kStreamCount;
    // The path MTU is the DTLS datagram less its record overhead; no discovery on a tunnel.
    sctp_paddrparams path{};
    path.spp_assoc_id = 0;
    path.spp_flags = SPP_PMTUD_DISABLE;
    // With a 1200-octet DTLS datagram the SCTP path MTU is 1200 - 53 = 1147.
    path.spp_pathmtu = static_cast<uint32_t>(mMtu - kDtlsOverhead);
    if (usrsctp_setsockopt(mSocket, SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose) != 0 ||
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) != 0 ||
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) != 0 ||
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) != 0 ||
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) != 0)
        return false;
    // These three notifications drive handleNotification: association state changes, stream resets
    // that close channels, and sender-dry, which flushes the queue.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        if (usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event) != 0)
            return false;
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(mPort);
    local.sconn_addr = reinterpret_cast<void*>(mId);
    if (usrsctp_bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    // Each end connects to the other with its own address pointer: usrsctp only needs a token that
    // routes the packets to conn_output, where the id finds this transport.
    sockaddr_conn remote = local;
    // A non-blocking connect normally fails with EINPROGRESS; success arrives later as
    // SCTP_COMM_UP, which sets mConnected.
    const int result = usrsctp_connect(mSocket, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (result != 0 && errno != EINPROGRESS)
        return false;
    // Applied once the association exists after connect; its result does not affect the return
    // value.
    usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path);
    return true;
}

void SctpTransport::stop() {
    struct socket* socket = nullptr;
    {
        std::lock_guard lock(mMutex);
        // Taken and cleared under the lock, so a second stop, including the destructor's, finds
        // nullptr and returns at once, and send and closeStream see no socket from here on.
        socket = mSocket;
        mSocket = nullptr;
        mConnected = false;
        // Queued messages are discarded, and bufferedAmount reads zero from now on.
        mPending.clear();
        mPendingBytes = 0;
    }
    if (!socket)
        return;
    Transport::stop();
    usrsctp_shutdown(socket, SHUT_RDWR);
    usrsctp_close(socket);
    // Events already queued would reach an upper layer that believes us stopped: drop them, and
    // wait for one that is running (unless stop() is called from it).
    mExecutor.stop();
    // Deregistration and registry removal come after close, so packets usrsctp emits while closing
    // still find this transport.
    usrsctp_deregister_address(reinterpret_cast<void*>(mId));
    {
        std::lock_guard lock(gRegistryMutex);
        gRegistry.erase(mId);
    }
    changeState(State::Disconnected);
}

bool SctpTransport::send(message_ptr message) {
    // Checked before taking the lock: a 300 KiB message is refused whatever the state.
    if (!message || message->size() > kMaxMessageSize)
        return false;
    std::lock_guard lock(mMutex);
    if (!mSocket || !mConnected)
        return false;
    // While the queue is non-empty, a new message joins its tail instead of overtaking earlier
    // ones, which keeps send order.
    if (!mPending.empty() || !trySendLocked(message)) {
        if (errno != EWOULDBLOCK && errno != EAGAIN && mPending.empty())
            return false;
        // Example: 16 MiB minus 100 octets pending plus a 200-octet message exceeds
        // kMaxBufferedAmount, so send returns false and nothing is queued.
        if (mPendingBytes + message->size() > kMaxBufferedAmount)
            return false;
        mPendingBytes += message->size();
        mPending.push_back(std::move(message));
    }
    return true;
}

bool SctpTransport::trySendLocked(const message_ptr& message) {
    sctp_sendv_spa spa{};
    // SCTP_EOR marks the buffer as a whole message, so the peer receives it with MSG_EOR on its
    // last piece.
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(message->stream);
    // The PPID travels in network byte order; onReceive converts it back with ntohl.
    spa.sendv_sndinfo.snd_ppid = htonl(ppidFor(*message));
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    // The channel's open and ack always travel reliably and in order (RFC 8832 section 6).
    if (message->type != Message::Control) {
        // A stream with no entry, including one just reset by closeStream, is sent reliable and
        // ordered.
        if (auto it = mReliability.find(static_cast<uint16_t>(message->stream)); it != mReliability.end()) {
            const Reliability& reliability = it->second;
            if (reliability.unordered)
                spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
            if (reliability.type != Reliability::Type::Reliable) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy =
                    reliability.type == Reliability::Type::Retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
                // A retransmission count for Retransmits, milliseconds for Lifetime.
                spa.sendv_prinfo.pr_value = reliability.value;
            }
        }
    }
    // RFC 8831 section 6.6: an empty message is sent as one zero octet with the "empty" PPID.
    static const std::byte kZero{0};
    const void* data = message->empty() ? static_cast<const void*>(&kZero) : message->data();
    const size_t size = message->empty() ? 1 : message->size();
    // The caller holds mMutex and has checked mSocket. On false, errno tells a full buffer apart
    // from other failures.
    return usrsctp_sendv(mSocket, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) >= 0;
}

void SctpTransport::flushPending() {
    std::lock_guard lock(mMutex);
    while (mSocket && !mPending.empty()) {
        if (!trySendLocked(mPending.front())) {
            // A full buffer leaves the head in place for the next send-space or sender-dry event.
            if (errno == EWOULDBLOCK || errno == EAGAIN)
                return;
            log(LogLevel::Warning, "SCTP: a queued message could not be sent: ", std::strerror(errno));
        }
        // Any other failure is logged and that message is discarded, so one message cannot block
        // the queue. Both sent and discarded messages leave mPendingBytes.
        mPendingBytes -= mPending.front()->size();
        mPending.pop_front();
    }
}

void SctpTransport::setReliability(uint16_t stream, Reliability reliability) {
    std::lock_guard lock(mMutex);
    // Read at send time, so it also applies to messages already queued but not yet handed to
    // usrsctp.
    mReliability[stream] = reliability;
}

bool SctpTransport::closeStream(uint16_t stream) {
    std::lock_guard lock(mMutex);
    if (!mSocket || !mConnected)
        return false;
    // sctp_reset_streams ends in a stream list, so the buffer holds the struct plus room for one
    // uint16_t entry.
    const size_t size = sizeof(sctp_reset_streams) + sizeof(uint16_t);
    std::vector<std::byte> buffer(size);
    auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    // Erased even if the reset below fails, so a reused stream starts reliable and ordered.
    mReliability.erase(stream);
    return usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset,
                              static_cast<socklen_t>(size)) == 0;
}

// Counts only our own queue, not data already inside usrsctp's send buffer.
size_t SctpTransport::bufferedAmount() const {
    std::lock_guard lock(mMutex);
    return mPendingBytes;
}

void SctpTransport::incoming(message_ptr message) {
    // Runs on the lower layer's thread, never inside onConnOutput: our lower layers deliver from
    // their own threads, which is what usrsctp requires.
    if (message && !message->empty())
        usrsctp_conninput(reinterpret_cast<void*>(mId), message->data(), message->size(), 0);
}

int SctpTransport::onConnOutput(void* address, void* data, size_t size, uint8_t, uint8_t) {
    // Returning -1 tells usrsctp the packet did not go out: the transport is gone or outgoing
    // refused it.
    auto self = find(reinterpret_cast<uintptr_t>(address));
    if (!self)
        return -1;
    auto* begin = static_cast<const std::byte*>(data);
    return self->outgoing(make_message(begin, begin + size)) ? 0 : -1;
}

int SctpTransport::onReceive(struct socket*, union sctp_sockstore, void* data, size_t size,
                             struct sctp_rcvinfo info, int flags, void* context) {
    auto self = find(reinterpret_cast<uintptr_t>(context));
    if (!data)
        return 1; // the association ended; the notification told us
    binary copy(static_cast<const std::byte*>(data), static_cast<const std::byte*>(data) + size);
    // Freed before the lookup result is checked, so the buffer is released even when the transport
    // is gone.
    std::free(data); // usrsctp hands the buffer over
    if (!self)
        return 1;
    // Tasks hold a weak pointer, so a transport destroyed before its task runs is skipped rather
    // than kept alive by the queue.
    std::weak_ptr<SctpTransport> weak = self;
    if (flags & MSG_NOTIFICATION) {
        self->mExecutor.post([weak, copy = std::move(copy)] {
            if (auto transport = weak.lock())
                transport->handleNotification(copy);
        });
    } else {
        // Without MSG_EOR this is one piece of a longer message; handleData keeps it until the
        // last piece arrives.
        const bool complete = (flags & MSG_EOR) != 0;
        const uint32_t ppid = ntohl(info.rcv_ppid);
        self->mExecutor.post([weak, copy = std::move(copy), stream = info.rcv_sid, ppid, complete]() mutable {
            if (auto transport = weak.lock())
                transport->handleData(std::move(copy), stream, ppid, complete);
        });
    }
    return 1;
}

int SctpTransport::onSendSpace(struct socket*, uint32_t, void* context) {
    if (auto self = find(reinterpret_cast<uintptr_t>(context))) {
        std::weak_ptr<SctpTransport> weak = self;
        // The flush runs on the executor after the callback returns, in order with received data
        // and notifications.
        self->mExecutor.post([weak] {
            if (auto transport = weak.lock())
                transport->flushPending();
        });
    }
    return 0;
}

void SctpTransport::handleData(binary data, uint16_t stream, uint32_t ppid, bool complete) {
    // operator[] creates an empty buffer for a stream's first piece; a completed message erases it
    // again.
    binary& partial = mPartial[stream];
    // Example: 200 KiB already held plus a 100 KiB piece exceeds 256 KiB, so the held part is
    // dropped and its memory released.
    if (partial.size() + data.size() > kMaxMessageSize) {
        log(LogLevel::Warning, "SCTP: message on stream ", stream, " exceeds ", kMaxMessageSize,
            " octets; dropped");
        partial.clear();
        partial.shrink_to_fit();
        return;
    }
    partial.insert(partial.end(), data.begin(), data.end());
    if (!complete)
        return;
    binary whole = std::move(partial);
    mPartial.erase(stream);
    Message::Type type;
    switch (ppid) {
    case kPpidControl:
        type = Message::Control;
        break;
    case kPpidString:
        type = Message::String;
        break;
    case kPpidStringEmpty:
        type = Message::String;
        // The peer sent one placeholder octet for an empty message, as trySendLocked does;
        // clearing restores size zero.
        whole.clear();
        break;
    case kPpidBinary:
        type = Message::Binary;
        break;
    case kPpidBinaryEmpty:
        type = Message::Binary;
        whole.clear();
        break;
    default:
        // The whole message is lost; its buffer has already been removed from mPartial.
        log(LogLevel::Debug, "SCTP: unknown PPID ", ppid, " on stream ", stream, "; dropped");
        return;
    }
    // Delivered on the executor, in the order usrsctp produced the pieces.
    recv(make_message(std::move(whole), type, stream));
}

void SctpTransport::handleNotification(const binary& data) {
    sctp_notification notification{};
    if (data.size() < sizeof notification.sn_header)
        return;
    // Copying into a zeroed struct avoids reading the buffer unaligned, leaves fields past a short
    // notification at zero and truncates a longer one.
    std::memcpy(&notification, data.data(), std::min(data.size(), sizeof notification));
    switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
        const auto state = notification.sn_assoc_change.sac_state;
        if (state == SCTP_COMM_UP) {
            {
                std::lock_guard lock(mMutex);
                // Set only while a socket exists, so a COMM_UP handled after stop cannot mark a
                // stopped transport connected.
                mConnected = mSocket != nullptr;
            }
            changeState(State::Connected);
        } else if (state == SCTP_COMM_LOST || state == SCTP_CANT_STR_ASSOC) {
            {
                std::lock_guard lock(mMutex);
                mConnected = false;
            }
            changeState(State::Failed);
        } else if (state == SCTP_SHUTDOWN_COMP) {
            {
                std::lock_guard lock(mMutex);
                mConnected = false;
            }
            changeState(State::Disconnected);
        }
        break;
    }
    case SCTP_SENDER_DRY_EVENT:
        // usrsctp's send buffer has emptied, so queued messages can go now.
        flushPending();
        break;
    case SCTP_STREAM_RESET_EVENT: {
        const auto& event = notification.sn_strreset_event;
        const size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
        // Clamped to the bytes actually received. The stream list is read from data, because the
        // struct copy may be truncated.
        const size_t length = std::min<size_t>(event.strreset_length, data.size());
        // Denied or failed resets leave the channels open.
        if (length < header || (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)))
            break;
        // Example: a length of header + 4 holds two 16-bit stream ids.
        const size_t count = (length - header) / sizeof(uint16_t);
        for (size_t i = 0; i < count; ++i) {
            uint16_t stream = 0;
            std::memcpy(&stream, data.data() + header + i * sizeof(uint16_t), sizeof stream);
            // Our own outgoing reset or the peer's: either way the channel on this stream is over.
            if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
                closeStream(stream); // RFC 8831 section 6.7: answer by resetting ours
            // An incoming reset and the completion of our own outgoing one both yield a Reset
            // message; closeStream is re-sent only for the incoming case.
            recv(make_message(binary{}, Message::Reset, stream));
        }
        break;
    }
    default:
        break;
    }
}

} // namespace rtc
