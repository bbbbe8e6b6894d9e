// A WebRTC data channel (RFC 8831) on one SCTP stream, opened in band with DCEP (RFC 8832) or
// negotiated out of band. Text and binary messages, empty ones included, keep their kind.
//
// Threads: every method from any thread. Callbacks run on the SCTP transport's executor (or, for
// messages and the open event that came before a callback was set, on the thread that sets it),
// never under a channel lock. Messages that arrive before onMessage is set wait, at most
// QueuedCallback's bound (oldest dropped).
#pragma once

#include "rtc/eventcallback.h"
#include "rtc/message.h"
#include "rtc/queuedcallback.h"
#include "rtc/sctptransport.h"

#include <atomic>
#include <variant>

namespace rtc {

using message_variant = std::variant<binary, std::string>;

struct DataChannelInit {
    SctpTransport::Reliability reliability; // default: reliable and ordered
    bool negotiated = false;                // true: no DCEP, both ends create it with the same id
    std::optional<uint16_t> id;             // required when negotiated
    std::string protocol;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    DataChannel(std::string label, DataChannelInit init);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const { return mLabel; }
    const std::string& protocol() const { return mInit.protocol; }
    std::optional<uint16_t> stream() const;
    bool isOpen() const { return mOpen.load(); }
    bool isClosed() const { return mClosed.load(); }

    // false unless open, or when the transport refuses (too large, buffer full).
    bool send(const std::string& text);
    bool send(const binary& data);
    size_t bufferedAmount() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(message_variant)> callback);
    void onMessage(std::function<void(binary)> binaryCallback,
                   std::function<void(std::string)> stringCallback);
    void resetCallbacks();

    // Resets the outgoing stream (RFC 8831 section 6.7); the channel is closed at once for sending
    // and onClosed follows when the reset completes.
    void close();

    // Wiring by the peer connection's channel set; not for users.
    void assignStream(uint16_t stream);
    // Binds the channel to the association; as the initiator of an in-band channel, sends the OPEN.
    void attach(const std::shared_ptr<SctpTransport>& transport, bool sendOpen);
    // A message for this channel's stream (DCEP, data or the stream's reset).
    void incoming(const message_ptr& message);
    // Marks an accepted channel open after its ACK went out.
    void acceptOpen();
    // The association ended.
    void transportClosed();
    // Where close notifications that a user call or a teardown causes are delivered, so that they
    // never run inside that call.
    void setPoster(TaskPoster poster);

private:
    bool sendMessage(message_ptr message);
    void setOpen();
    void setClosed(bool deferred);
    std::shared_ptr<SctpTransport> transport() const;

    const std::string mLabel;
    const DataChannelInit mInit;
    mutable std::mutex mMutex; // guards mStream and mTransport
    std::optional<uint16_t> mStream;
    std::weak_ptr<SctpTransport> mTransport;
    TaskPoster mPoster;
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mCloseRequested{false};
    EventCallback mOpenCallback;
    EventCallback mClosedCallback;
    QueuedCallback<message_variant> mMessages;
};

} // namespace rtc
