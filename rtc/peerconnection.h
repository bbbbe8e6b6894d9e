// A WebRTC peer connection: offer/answer (RFC 8829) over our ICE agent, DTLS-SRTP for the media
// tracks and SCTP over DTLS for the data channels, with candidates trickled both ways.
//
// Create it with std::make_shared: its layers call back through weak references to it.
//
// Threads: every method from any thread. User callbacks run on the connection's own executor, one
// at a time and in event order, never inside the call that caused them and never under a library
// lock, so close() and resetCallbacks() may be called from anywhere, even from a callback. Track and
// data channel callbacks are documented with those classes.
#pragma once

#include "rtc/certificate.h"
#include "rtc/configuration.h"
#include "rtc/datachannelset.h"
#include "rtc/description.h"
#include "rtc/icetransport.h"
#include "rtc/serialexecutor.h"
#include "rtc/track.h"

#include <atomic>

namespace rtc {

class SctpTransport;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
    enum class GatheringState { New, InProgress, Complete };
    enum class SignalingState {
        Stable,
        HaveLocalOffer,
        HaveRemoteOffer,
        HaveLocalPranswer,
        HaveRemotePranswer
    };

    explicit PeerConnection(Configuration configuration = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    const Configuration& config() const { return mConfig; }
    State state() const { return mState.load(); }
    IceState iceState() const { return mIceState.load(); }
    GatheringState gatheringState() const { return mGatheringState.load(); }
    SignalingState signalingState() const { return mSignalingState.load(); }
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    // Unspec: an offer when stable, an answer after a remote offer. Throws std::logic_error when the
    // type does not fit the signaling state or the connection is closed.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Throws std::invalid_argument for a description that cannot be used (no ICE credentials or
    // fingerprint, wrong type for the signaling state).
    void setRemoteDescription(Description description);
    // Candidates that come before the remote description wait for it.
    void addRemoteCandidate(Candidate candidate);

    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});
    std::shared_ptr<Track> addTrack(Description::Media description);
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote) const;
    void close();

    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);
    void onLocalDescription(std::function<void(Description)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onStateChange(std::function<void(State)> callback);
    void onIceStateChange(std::function<void(IceState)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void onSignalingStateChange(std::function<void(SignalingState)> callback);
    void onTrack(std::function<void(std::shared_ptr<Track>)> callback);
    void resetCallbacks();

private:
    struct Callbacks {
        std::function<void(std::shared_ptr<DataChannel>)> dataChannel;
        std::function<void(Description)> localDescription;
        std::function<void(Candidate)> localCandidate;
        std::function<void(State)> state;
        std::function<void(IceState)> iceState;
        std::function<void(GatheringState)> gatheringState;
        std::function<void(SignalingState)> signalingState;
        std::function<void(std::shared_ptr<Track>)> track;
    };

    // Runs a user callback on the executor with the callback current at that time.
    template <typename Member, typename... Args>
    void notify(Member member, Args... args);

    std::shared_ptr<IceTransport> ensureIce(bool controlling);
    void startGathering(const std::shared_ptr<IceTransport>& ice);
    void applyRemoteCandidates(const std::shared_ptr<IceTransport>& ice,
                               const std::vector<Candidate>& candidates);
    void handleIceState(quor::ice::IceState state);
    void handleLocalCandidate(Candidate candidate);
    void startDtls();
    void handleDtlsState(Transport::State state);
    void startSctp(const std::shared_ptr<DtlsTransport>& dtls, DtlsTransport::Role role);
    void routeMedia(const message_ptr& message);
    void openTracks(const std::shared_ptr<DtlsSrtpTransport>& transport);
    void changeState(State state);
    void changeSignalingState(SignalingState state);
    void changeGatheringState(GatheringState state);
    Description buildOffer();

    const Configuration mConfig;
    const std::shared_ptr<Certificate> mCertificate;
    // Shared with the tracks and channels, which post their close notifications to it.
    const std::shared_ptr<SerialExecutor> mExecutor = std::make_shared<SerialExecutor>("rtc peer");
    TaskPoster poster() const;
    DataChannelSet mChannels;

    std::atomic<State> mState{State::New};
    std::atomic<IceState> mIceState{IceState::New};
    std::atomic<GatheringState> mGatheringState{GatheringState::New};
    std::atomic<SignalingState> mSignalingState{SignalingState::Stable};

    mutable std::mutex mMutex; // guards the fields below
    std::shared_ptr<IceTransport> mIce;
    std::shared_ptr<DtlsTransport> mDtls;
    std::shared_ptr<SctpTransport> mSctp;
    std::optional<Description> mLocal;
    std::optional<Description> mRemote;
    std::optional<Description> mPendingAnswer; // built when a remote offer arrives
    std::vector<std::shared_ptr<Track>> mTracks;
    std::vector<Candidate> mEarlyCandidates; // arrived before the remote description
    bool mClosed = false;

    std::mutex mCallbackMutex; // guards mCallbacks
    Callbacks mCallbacks;
};

const char* peerStateName(PeerConnection::State state);
const char* iceStateName(PeerConnection::IceState state);
const char* gatheringStateName(PeerConnection::GatheringState state);
const char* signalingStateName(PeerConnection::SignalingState state);

} // namespace rtc
