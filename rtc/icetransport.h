// The bottom layer of a peer connection: our ICE agent seen through the layer interface. Datagrams
// on the selected pair go up; sends go out on it.
//
// Threads: every method from any thread. The callbacks and incoming datagrams arrive on the agent's
// callback thread, one at a time and in order, never under an agent lock.
#pragma once

#include "ice/agent.h"
#include "rtc/candidate.h"
#include "rtc/configuration.h"
#include "rtc/transport.h"

namespace rtc {

class IceTransport : public Transport {
public:
    struct Callbacks {
        std::function<void(Candidate)> onCandidate;
        std::function<void()> onGatheringDone;
        std::function<void(quor::ice::IceState)> onIceState;
    };

    // nullptr (and the reason in error) when the agent cannot open its socket.
    static std::shared_ptr<IceTransport> create(const Configuration& configuration, quor::ice::IceRole role,
                                                Callbacks callbacks, std::string* error = nullptr);
    ~IceTransport() override;

    // Starts gathering candidates; false when it had already started.
    bool gather();
    std::string localUfrag() const;
    std::string localPassword() const;
    void setRemoteCredentials(const std::string& ufrag, const std::string& password);
    bool addRemoteCandidate(const Candidate& candidate);
    void setRemoteGatheringDone();
    quor::ice::IceState iceState() const;
    quor::ice::IceRole iceRole() const;
    // Local and remote candidate of the selected pair, in SDP form.
    std::optional<std::pair<Candidate, Candidate>> selectedPair() const;

    bool send(message_ptr message) override;
    void stop() override;

private:
    explicit IceTransport(Callbacks callbacks);
    void handleState(quor::ice::IceState state);

    const Callbacks mCallbacks;
    mutable std::mutex mMutex; // guards mAgent (the pointer; the agent synchronises itself)
    std::shared_ptr<quor::ice::IceAgent> mAgent;
};

} // namespace rtc
