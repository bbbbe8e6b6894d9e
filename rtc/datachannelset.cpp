/*
 * Keeps one association's channels in a map by stream id, plus a list of channels created before
 * the DTLS role was known. bind() records the transport and role, gives waiting channels ids and
 * registers route() for incoming messages. transportConnected() attaches every mapped channel, and
 * closeAll() empties the set. route() hands each message to its channel. An OPEN on an unknown
 * stream goes to accept(), which creates the remote channel, answers with an ACK and queues it for
 * onDataChannel. Channel methods are always called after mMutex is released.
 */
#include "rtc/datachannelset.h"

#include "rtc/dcep.h"
#include "rtc/log.h"

namespace rtc {

namespace {
// RFC 8831 section 6.2: stream 65535 is reserved.
constexpr uint32_t kMaxStream = 65534;
} // namespace

// Returns nullptr for a negotiated channel without an id, an id above 65534, an id already taken,
// or no free stream. Without an id, a stream is picked now if the role is known, otherwise later
// in bind(). The channel is attached, sending its OPEN, only if the association is already
// connected; otherwise transportConnected does it.
std::shared_ptr<DataChannel> DataChannelSet::create(std::string label, DataChannelInit init) {
    if (init.negotiated && !init.id)
        return nullptr;
    if (init.id && *init.id > kMaxStream)
        return nullptr;
    auto channel = std::make_shared<DataChannel>(std::move(label), std::move(init));
    std::shared_ptr<SctpTransport> transport;
    {
        std::lock_guard lock(mMutex);
        channel->setPoster(mPoster);
        if (auto id = channel->stream()) {
            if (mByStream.count(*id))
                return nullptr; // the id is taken
            mByStream[*id] = channel;
        } else if (mRole) {
            assignLocked(channel);
            if (!channel->stream())
                return nullptr; // every stream is in use
        } else {
            mUnassigned.push_back(channel);
        }
        if (mConnected)
            transport = mTransport.lock();
    }
    if (transport && channel->stream())
        channel->attach(transport, true);
    return channel;
}

void DataChannelSet::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    mIncoming.set(std::move(callback));
}

// The client starts at 0 and the server at 1, stepping by 2 so each side keeps its parity. The
// lowest free id wins, so a client with 0 and 2 taken gets 4. The uint32_t counter lets the loop
// stop past 65534 without wrapping. mRole must be set before calling.
std::optional<uint16_t> DataChannelSet::freeStreamLocked() const {
    for (uint32_t id = *mRole == DtlsTransport::Role::Client ? 0 : 1; id <= kMaxStream; id += 2)
        if (!mByStream.count(static_cast<uint16_t>(id)))
            return static_cast<uint16_t>(id);
    return std::nullopt;
}

// When no stream is free, the channel keeps no stream and is not stored.
void DataChannelSet::assignLocked(const std::shared_ptr<DataChannel>& channel) {
    if (auto id = freeStreamLocked()) {
        channel->assignStream(*id);
        mByStream[*id] = channel;
    }
}

// bind() clears the waiting list, so a waiting channel that got no stream leaves the set. The
// receive callback captures this, so the set must outlive the transport's use of it.
void DataChannelSet::bind(const std::shared_ptr<SctpTransport>& transport, DtlsTransport::Role role) {
    {
        std::lock_guard lock(mMutex);
        mTransport = transport;
        mRole = role;
        for (auto& channel : mUnassigned)
            assignLocked(channel);
        mUnassigned.clear();
    }
    transport->onRecv([this](message_ptr message) { route(message); });
}

// Only channels in the map, which all have a stream, are copied under the lock and attached
// outside it.
void DataChannelSet::transportConnected() {
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::shared_ptr<SctpTransport> transport;
    {
        std::lock_guard lock(mMutex);
        mConnected = true;
        transport = mTransport.lock();
        for (auto& [id, channel] : mByStream)
            channels.push_back(channel);
    }
    if (!transport)
        return;
    for (auto& channel : channels)
        channel->attach(transport, true);
}

// Both containers are swapped out under the lock, so transportClosed, which may run user
// callbacks, runs unlocked. The set is empty afterwards.
void DataChannelSet::closeAll() {
    std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
    std::vector<std::shared_ptr<DataChannel>> unassigned;
    {
        std::lock_guard lock(mMutex);
        channels.swap(mByStream);
        unassigned.swap(mUnassigned);
        mConnected = false;
    }
    for (auto& [id, channel] : channels)
        channel->transportClosed();
    for (auto& channel : unassigned)
        channel->transportClosed();
}

void DataChannelSet::setPoster(TaskPoster poster) {
    std::lock_guard lock(mMutex);
    mPoster = std::move(poster);
}

size_t DataChannelSet::count() const {
    std::lock_guard lock(mMutex);
    return mByStream.size() + mUnassigned.size();
}

// A Reset removes the stream's entry before delivery, so a later OPEN can reuse the id. For a
// stream without a channel, only a DCEP OPEN is acted on.
void DataChannelSet::route(const message_ptr& message) {
    std::shared_ptr<DataChannel> channel;
    {
        std::lock_guard lock(mMutex);
        auto it = mByStream.find(static_cast<uint16_t>(message->stream));
        if (it != mByStream.end()) {
            channel = it->second;
            if (message->type == Message::Reset)
                mByStream.erase(it); // the stream may carry a new channel later
        }
    }
    if (channel) {
        channel->incoming(message);
        return;
    }
    if (message->type == Message::Control && dcepType(*message) == DcepType::Open)
        accept(message);
    // Data for a stream without a channel is dropped (RFC 8831 section 6.5 leaves it undefined).
}

// Turns the DCEP channel type back into reliability, the inverse of DataChannel::attach. For
// example, the unordered bit with base kPartialTimed gives an unordered Lifetime channel. The
// stream id is taken from the message.
void DataChannelSet::accept(const message_ptr& message) {
    const auto open = parseDcepOpen(*message);
    if (!open) {
        log(LogLevel::Warning, "data channel: malformed open request on stream ", message->stream);
        return;
    }
    DataChannelInit init;
    using Type = SctpTransport::Reliability::Type;
    const uint8_t base = open->channelType & ~DcepOpen::kUnorderedBit;
    init.reliability.unordered = (open->channelType & DcepOpen::kUnorderedBit) != 0;
    init.reliability.type = base == DcepOpen::kPartialRetransmit ? Type::Retransmits
                            : base == DcepOpen::kPartialTimed    ? Type::Lifetime
                                                                 : Type::Reliable;
    init.reliability.value = open->reliabilityParameter;
    init.protocol = open->protocol;
    init.id = static_cast<uint16_t>(message->stream);
    auto channel = std::make_shared<DataChannel>(open->label, std::move(init));
    std::shared_ptr<SctpTransport> transport;
    {
        std::lock_guard lock(mMutex);
        channel->setPoster(mPoster);
        transport = mTransport.lock();
        // The OPEN is dropped when the transport is gone or the stream already has a channel.
        if (!transport || mByStream.count(static_cast<uint16_t>(message->stream)))
            return;
        mByStream[static_cast<uint16_t>(message->stream)] = channel;
    }
    // Order: attach without sending an OPEN sets the stream's reliability, then the ACK goes out,
    // then the channel is marked open. It is queued for the user last, so the user only receives
    // an open channel.
    channel->attach(transport, false);
    transport->send(make_message(encodeDcepAck(), Message::Control, message->stream));
    channel->acceptOpen();
    mIncoming.push(channel);
}

} // namespace rtc
