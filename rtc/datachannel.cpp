/*
 * Holds a data channel's state. The open, closed and close-requested flags are atomics read
 * without a lock, while the stream id, transport and poster sit under mMutex. The channel set
 * assigns the stream, attaches the SCTP transport and feeds incoming messages. attach() either
 * opens a negotiated channel at once or sends a DCEP OPEN, and the ACK arriving through incoming()
 * then opens it. Closing resets the stream, and setClosed fires onClosed exactly once, either
 * posted to the executor or inline.
 */
#include "rtc/datachannel.h"

#include "rtc/dcep.h"
#include "rtc/log.h"

namespace rtc {

// A preset id becomes the stream at once, and assignStream cannot change it later.
DataChannel::DataChannel(std::string label, DataChannelInit init)
    : mLabel(std::move(label))
    , mInit(std::move(init)) {
    if (mInit.id)
        mStream = *mInit.id;
}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::stream() const {
    std::lock_guard lock(mMutex);
    return mStream;
}

// The transport is held weakly, so this returns null once the association is destroyed.
std::shared_ptr<SctpTransport> DataChannel::transport() const {
    std::lock_guard lock(mMutex);
    return mTransport.lock();
}

// The bytes are tagged String so the peer receives them as text, even when the string is empty.
bool DataChannel::send(const std::string& text) {
    auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return sendMessage(make_message(begin, begin + text.size(), Message::String));
}

bool DataChannel::send(const binary& data) {
    return sendMessage(make_message(data.begin(), data.end()));
}

// The flag checks need no lock. The stream id is stamped on the message just before hand-off, and
// the transport's answer is returned as is.
bool DataChannel::sendMessage(message_ptr message) {
    if (!mOpen || mClosed || mCloseRequested)
        return false;
    auto sctp = transport();
    auto id = stream();
    if (!sctp || !id)
        return false;
    message->stream = *id;
    return sctp->send(std::move(message));
}

size_t DataChannel::bufferedAmount() const {
    auto sctp = transport();
    return sctp ? sctp->bufferedAmount() : 0;
}

void DataChannel::onOpen(std::function<void()> callback) {
    mOpenCallback.set(std::move(callback));
}

void DataChannel::onClosed(std::function<void()> callback) {
    mClosedCallback.set(std::move(callback));
}

void DataChannel::onMessage(std::function<void(message_variant)> callback) {
    mMessages.set(std::move(callback));
}

// Routes String messages to stringCallback and all others to binaryCallback. When the matching
// callback is empty, that kind of message is dropped.
void DataChannel::onMessage(std::function<void(binary)> binaryCallback,
                            std::function<void(std::string)> stringCallback) {
    onMessage([binaryCallback = std::move(binaryCallback),
               stringCallback = std::move(stringCallback)](message_variant message) {
        if (auto* text = std::get_if<std::string>(&message)) {
            if (stringCallback)
                stringCallback(std::move(*text));
        } else if (binaryCallback) {
            binaryCallback(std::move(std::get<binary>(message)));
        }
    });
}

void DataChannel::resetCallbacks() {
    mOpenCallback.reset();
    mClosedCallback.reset();
    mMessages.reset();
}

// The exchange lets only the first caller go on. With no transport, no stream, or a refused
// closeStream, the channel closes at once with a deferred notification. Otherwise onClosed waits
// for the stream's Reset message.
void DataChannel::close() {
    if (mClosed || mCloseRequested.exchange(true))
        return;
    mOpen = false;
    auto sctp = transport();
    auto id = stream();
    if (!sctp || !id || !sctp->closeStream(*id))
        setClosed(true); // nothing to reset: the channel never reached the association
}

// Only the first assigned id takes effect.
void DataChannel::assignStream(uint16_t stream) {
    std::lock_guard lock(mMutex);
    if (!mStream)
        mStream = stream;
}

// The transport is stored even before a stream exists. Once one exists, the stream's reliability
// is set. A negotiated channel opens without DCEP, while an accepted one (sendOpen false) is
// opened by acceptOpen after its ACK is sent.
void DataChannel::attach(const std::shared_ptr<SctpTransport>& sctp, bool sendOpen) {
    std::optional<uint16_t> id;
    {
        std::lock_guard lock(mMutex);
        mTransport = sctp;
        id = mStream;
    }
    if (!id)
        return;
    sctp->setReliability(*id, mInit.reliability);
    if (mInit.negotiated) {
        setOpen();
        return;
    }
    if (!sendOpen)
        return;
    DcepOpen open;
    using Type = SctpTransport::Reliability::Type;
    const auto& reliability = mInit.reliability;
    // Maps reliability to a DCEP channel type. For example, unordered with Retransmits becomes
    // kPartialRetransmit with the unordered bit set, and the value travels as the reliability
    // parameter.
    open.channelType = reliability.type == Type::Retransmits ? DcepOpen::kPartialRetransmit
                       : reliability.type == Type::Lifetime  ? DcepOpen::kPartialTimed
                                                             : DcepOpen::kReliable;
    if (reliability.unordered)
        open.channelType |= DcepOpen::kUnorderedBit;
    open.reliabilityParameter = reliability.value;
    open.label = mLabel;
    open.protocol = mInit.protocol;
    auto message = make_message(encodeDcepOpen(open), Message::Control, *id);
    // A failed send is only logged, and the channel stays unopened.
    if (!sctp->send(std::move(message)))
        log(LogLevel::Warning, "data channel \"", mLabel, "\": the open request could not be sent");
}

// A Reset on this stream ends the channel. Its notification runs inline because this call already
// comes from the SCTP executor.
void DataChannel::incoming(const message_ptr& message) {
    switch (message->type) {
    case Message::Control:
        if (dcepType(*message) == DcepType::Ack)
            setOpen();
        break; // a repeated OPEN on an existing channel is ignored
    case Message::String:
        mMessages.push(std::string(reinterpret_cast<const char*>(message->data()), message->size()));
        break;
    case Message::Binary:
        mMessages.push(binary(message->begin(), message->end()));
        break;
    case Message::Reset:
        mOpen = false;
        setClosed(false); // already on the SCTP executor
        break;
    }
}

void DataChannel::acceptOpen() {
    setOpen();
}

void DataChannel::transportClosed() {
    mOpen = false;
    setClosed(true);
}

void DataChannel::setPoster(TaskPoster poster) {
    std::lock_guard lock(mMutex);
    mPoster = std::move(poster);
}

// Opens at most once, and never after close has been requested. The open callback runs outside any
// lock.
void DataChannel::setOpen() {
    if (mClosed || mCloseRequested || mOpen.exchange(true))
        return;
    mOpenCallback.trigger();
}

// The exchange guarantees a single notification. When deferred, the callback is posted holding
// only a weak reference, so a destroyed channel is skipped. With no poster, or a poster that
// refuses the task, the callback runs on the calling thread.
void DataChannel::setClosed(bool deferred) {
    if (mClosed.exchange(true))
        return;
    TaskPoster poster;
    if (deferred) {
        std::lock_guard lock(mMutex);
        poster = mPoster;
    }
    std::weak_ptr<DataChannel> weak = weak_from_this();
    auto notify = [weak] {
        if (auto self = weak.lock())
            self->mClosedCallback.trigger();
    };
    if (!poster || !poster(notify))
        mClosedCallback.trigger(); // no executor left: the caller's thread is the only one
}

} // namespace rtc
