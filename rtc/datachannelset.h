// The data channels of one peer connection: stream ids by DTLS role (RFC 8832 section 6: the DTLS
// client uses even ids, the server odd ones), in-band opening and acceptance, and the routing of
// SCTP messages to channels by stream.
//
// Threads: any; route() runs on the SCTP executor. mMutex is never held while a channel or user
// callback runs.
#pragma once

#include "rtc/datachannel.h"
#include "rtc/dtlstransport.h"

#include <map>
#include <vector>

namespace rtc {

class DataChannelSet {
public:
    DataChannelSet() = default;
    DataChannelSet(const DataChannelSet&) = delete;
    DataChannelSet& operator=(const DataChannelSet&) = delete;

    // A channel created by the local user; opened as soon as the association is up.
    std::shared_ptr<DataChannel> create(std::string label, DataChannelInit init);
    // Channels the peer opened; they wait until the callback is set.
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

    // The association and our DTLS role; registers for its messages and opens the waiting channels
    // once it is connected.
    void bind(const std::shared_ptr<SctpTransport>& transport, DtlsTransport::Role role);
    // The association is up: the local channels send their OPEN.
    void transportConnected();
    // The association is gone: every channel closes.
    void closeAll();
    size_t count() const;
    // Given to every channel for its deferred notifications.
    void setPoster(TaskPoster poster);

private:
    void route(const message_ptr& message);
    void accept(const message_ptr& message);
    std::optional<uint16_t> freeStreamLocked() const;
    void assignLocked(const std::shared_ptr<DataChannel>& channel);

    mutable std::mutex mMutex; // guards the fields below
    std::weak_ptr<SctpTransport> mTransport;
    TaskPoster mPoster;
    std::optional<DtlsTransport::Role> mRole;
    bool mConnected = false;
    std::map<uint16_t, std::shared_ptr<DataChannel>> mByStream;
    std::vector<std::shared_ptr<DataChannel>> mUnassigned; // created before the role was known
    QueuedCallback<std::shared_ptr<DataChannel>> mIncoming;
};

} // namespace rtc
