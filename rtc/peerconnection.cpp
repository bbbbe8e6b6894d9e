/*
 * Runs one peer connection through offer/answer negotiation and transport setup. Applying or
 * creating a description creates the ICE agent on first need, and ICE reaching Connected starts
 * DTLS, with SRTP when the remote side has media. DTLS reaching Connected starts SCTP for data
 * channels and opens the tracks, and routeMedia hands decrypted RTP and RTCP to tracks by SSRC.
 * mMutex guards the descriptions, transports and tracks, and the states are atomics changed by
 * exchange or compare-exchange. Each user callback runs later on the serial executor through
 * notify, which holds the connection only weakly.
 */
#include "rtc/peerconnection.h"

#include "rtc/demux.h"
#include "rtc/log.h"
#include "rtc/rtcp.h"
#include "rtc/sctptransport.h"
#include "rtc/srtptransport.h"

#include <set>
#include <stdexcept>

namespace rtc {

namespace {

// Reads a big-endian value at offset at. A read that would pass the end gives 0, so a short body
// names SSRC 0 instead of reading out of range.
uint32_t read32(std::span<const std::byte> data, size_t at) {
    if (at + 4 > data.size())
        return 0;
    return std::to_integer<uint32_t>(data[at]) << 24 | std::to_integer<uint32_t>(data[at + 1]) << 16 |
           std::to_integer<uint32_t>(data[at + 2]) << 8 | std::to_integer<uint32_t>(data[at + 3]);
}

// Every SSRC an RTCP compound names (RFC 3550 section 6, RFC 4585 section 6.1): reporters, report
// blocks, feedback targets, sources of descriptions and goodbyes.
std::set<uint32_t> rtcpSsrcs(const Message& message) {
    std::set<uint32_t> ssrcs;
    // A compound that does not split yields no SSRC, and routeMedia then hands it to no track.
    const auto packets = splitRtcpCompound(std::span<const std::byte>(message.data(), message.size()));
    if (!packets)
        return ssrcs;
    // Each report block is 24 octets and starts with the SSRC it reports on.
    constexpr size_t kReportBlockSize = 24;
    for (const auto& packet : *packets) {
        const auto body = packet.body;
        switch (static_cast<RtcpType>(packet.type)) {
        case RtcpType::SenderReport:
        case RtcpType::ReceiverReport: {
            ssrcs.insert(read32(body, 0));
            // A sender report's 24 octets of reporter SSRC and sender info put its first block at
            // 24, while a receiver report has only the 4-octet reporter SSRC. For example, the
            // third block of a receiver report has its SSRC at 4 + 2 × 24 = 52.
            const size_t first = packet.type == static_cast<uint8_t>(RtcpType::SenderReport) ? 24 : 4;
            // Blocks that count announces but the body is too short for are skipped.
            for (size_t i = 0; i < packet.count; ++i)
                if (first + i * kReportBlockSize + 4 <= body.size())
                    ssrcs.insert(read32(body, first + i * kReportBlockSize));
            break;
        }
        case RtcpType::TransportFeedback:
        case RtcpType::PayloadFeedback:
            // Feedback carries the sender's SSRC at 0 and the media source's at 4; on a short body
            // these read as 0.
            ssrcs.insert(read32(body, 0));
            ssrcs.insert(read32(body, 4));
            break;
        case RtcpType::SourceDescription:
        case RtcpType::Goodbye:
            // Only the first SSRC in the body is taken.
            if (body.size() >= 4)
                ssrcs.insert(read32(body, 0));
            break;
        default:
            break;
        }
    }
    return ssrcs;
}

// Decides in startDtls whether the DTLS transport also carries SRTP.
bool hasMedia(const Description& description) {
    return description.hasAudioOrVideo();
}

} // namespace

// The certificate is generated once, and every local description carries its fingerprint.
PeerConnection::PeerConnection(Configuration configuration)
    : mConfig(std::move(configuration))
    , mCertificate(Certificate::generate()) {
    if (!mCertificate)
        throw std::runtime_error("the DTLS certificate could not be generated");
    // The channel set gets the same executor poster that tracks get.
    mChannels.setPoster(poster());
}

// The executor is held weakly. Once it is gone, posting returns false and the task is dropped
// rather than keeping the executor alive.
TaskPoster PeerConnection::poster() const {
    std::weak_ptr<SerialExecutor> weak = mExecutor;
    return [weak](std::function<void()> task) {
        auto executor = weak.lock();
        return executor && executor->post(std::move(task));
    };
}

// During destruction weak_from_this has already expired, so the notifications that close posts
// find no connection and call nothing.
PeerConnection::~PeerConnection() {
    close();
    mExecutor->stop();
}

// Posts a call of one mCallbacks member with args captured by value. When it runs, the task locks
// the connection weakly, copies the member under mCallbackMutex and calls the copy with no lock
// held. A callback can therefore set or reset callbacks, and a callback replaced before the task
// runs is the one that gets called.
template <typename Member, typename... Args>
void PeerConnection::notify(Member member, Args... args) {
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    mExecutor->post([weak, member, args...]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        std::function callback = [&] {
            std::lock_guard lock(self->mCallbackMutex);
            return self->mCallbacks.*member;
        }();
        self.reset(); // the callback may drop the last reference
        if (callback)
            callback(std::move(args)...);
    });
}

std::optional<Description> PeerConnection::localDescription() const {
    std::lock_guard lock(mMutex);
    return mLocal;
}

std::optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard lock(mMutex);
    return mRemote;
}

// Creates the ICE agent once. The first caller's role decides controlling or controlled, and a
// closed connection gets null. The agent is built outside mMutex, so two racing callers may each
// build one; only the first one stored is kept and returned to both.
std::shared_ptr<IceTransport> PeerConnection::ensureIce(bool controlling) {
    {
        std::lock_guard lock(mMutex);
        if (mIce || mClosed)
            return mIce;
    }
    // The agent's callbacks hold the connection weakly so that the agent does not keep it alive.
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    IceTransport::Callbacks callbacks;
    callbacks.onCandidate = [weak](Candidate candidate) {
        if (auto self = weak.lock())
            self->handleLocalCandidate(std::move(candidate));
    };
    // The local description is marked as having all its candidates before Complete is reported.
    callbacks.onGatheringDone = [weak] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mMutex);
                if (self->mLocal)
                    self->mLocal->endCandidates();
            }
            self->changeGatheringState(GatheringState::Complete);
        }
    };
    callbacks.onIceState = [weak](quor::ice::IceState state) {
        if (auto self = weak.lock())
            self->handleIceState(state);
    };
    std::string error;
    auto ice = IceTransport::create(
        mConfig, controlling ? quor::ice::IceRole::Controlling : quor::ice::IceRole::Controlled, callbacks,
        &error);
    // The agent's own error text is appended to the exception.
    if (!ice)
        throw std::runtime_error("the ICE agent could not be created: " + error);
    std::lock_guard lock(mMutex);
    if (!mIce)
        mIce = ice;
    return mIce;
}

void PeerConnection::startGathering(const std::shared_ptr<IceTransport>& ice) {
    // The gathering state moves to InProgress only when auto gathering is on and gather()
    // succeeds; otherwise it is left unchanged.
    if (mConfig.disableAutoGathering || !ice->gather())
        return;
    changeGatheringState(GatheringState::InProgress);
}

// Adds one media section per track, in mTracks order, from a copy taken under the lock. A data
// section is added when channels exist or when there are no tracks, so an offer always has at
// least one section.
Description PeerConnection::buildOffer() {
    Description offer("", Description::Type::Offer, Description::Role::ActPass);
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    for (const auto& track : tracks)
        offer.addMedia(track->description());
    if (mChannels.count() > 0 || tracks.empty()) {
        Description::Application application("data");
        // A configured maximum message size wins; otherwise SctpTransport's own maximum is used.
        application.setMaxMessageSize(mConfig.maxMessageSize.value_or(SctpTransport::kMaxMessageSize));
        offer.addMedia(application);
    }
    return offer;
}

void PeerConnection::setLocalDescription(Description::Type type) {
    // The signaling state is read once, and every check below uses this snapshot.
    const SignalingState signaling = mSignalingState.load();
    // Unspec becomes Answer while a remote offer waits and Offer in any other state.
    if (type == Description::Type::Unspec)
        type = signaling == SignalingState::HaveRemoteOffer ? Description::Type::Answer
                                                            : Description::Type::Offer;
    if (type == Description::Type::Rollback || type == Description::Type::Pranswer)
        throw std::logic_error("unsupported local description type " + Description::typeToString(type));
    {
        std::lock_guard lock(mMutex);
        if (mClosed)
            throw std::logic_error("the peer connection is closed");
    }
    Description description;
    std::shared_ptr<IceTransport> ice;
    if (type == Description::Type::Offer) {
        // HaveLocalOffer is also accepted, so a new offer replaces the previous local one.
        if (signaling != SignalingState::Stable && signaling != SignalingState::HaveLocalOffer)
            throw std::logic_error("an offer needs the stable signaling state");
        // The offerer controls ICE and the answerer is controlled.
        ice = ensureIce(true);
        description = buildOffer();
    } else {
        if (signaling != SignalingState::HaveRemoteOffer)
            throw std::logic_error("an answer needs a remote offer");
        ice = ensureIce(false);
        std::lock_guard lock(mMutex);
        // This is the answer that setRemoteDescription built when it applied the remote offer.
        description = *mPendingAnswer;
    }
    description.setIceAttributes(ice->localUfrag(), ice->localPassword());
    // The hash name prefixes the fingerprint, and startDtls strips the same prefix from the remote
    // one.
    description.setFingerprint("sha-256 " + mCertificate->fingerprint());
    {
        std::lock_guard lock(mMutex);
        // Candidates gathered for an earlier description of this session stay valid.
        if (mLocal)
            for (auto& candidate : mLocal->candidates())
                description.addCandidate(candidate);
        mLocal = description;
        // The prepared answer is used once; a later remote offer prepares a new one.
        mPendingAnswer.reset();
    }
    // The state changes before the description leaves: a peer that answers at once must find this side
    // already waiting for its answer.
    changeSignalingState(type == Description::Type::Offer ? SignalingState::HaveLocalOffer
                                                          : SignalingState::Stable);
    // The description is posted after mLocal is set. Gathering starts only afterwards, because
    // handleLocalCandidate drops candidates while mLocal is empty.
    notify(&Callbacks::localDescription, description);
    startGathering(ice);
    // The answerer enters Connecting here; the offerer does so when the answer arrives.
    if (type == Description::Type::Answer && mState.load() == State::New)
        changeState(State::Connecting);
}

void PeerConnection::setRemoteDescription(Description description) {
    // Credentials are always required. A fingerprint is required unless verification is disabled
    // in the configuration, and startDtls still checks it.
    if (!description.iceUfrag() || !description.icePwd())
        throw std::invalid_argument("the remote description has no ICE credentials");
    if (!description.fingerprint() && !mConfig.disableFingerprintVerification)
        throw std::invalid_argument("the remote description has no DTLS fingerprint");
    const SignalingState signaling = mSignalingState.load();
    auto type = description.type();
    // Unspec becomes Answer when a local offer is waiting and Offer otherwise.
    if (type == Description::Type::Unspec)
        type = signaling == SignalingState::HaveLocalOffer ? Description::Type::Answer
                                                           : Description::Type::Offer;
    if (type == Description::Type::Offer && signaling != SignalingState::Stable)
        throw std::invalid_argument("a remote offer needs the stable signaling state");
    if (type == Description::Type::Answer && signaling != SignalingState::HaveLocalOffer)
        throw std::invalid_argument("a remote answer needs a local offer");
    if (type != Description::Type::Offer && type != Description::Type::Answer)
        throw std::invalid_argument("unsupported remote description type");
    // The resolved type is recorded in the description before it is stored.
    description.hintType(type);

    // A remote answer means this side offered and controls ICE. An agent that already exists keeps
    // its role.
    auto ice = ensureIce(type == Description::Type::Answer);
    if (!ice)
        throw std::logic_error("the peer connection is closed");
    std::vector<std::shared_ptr<Track>> newTracks;
    const bool remoteGatheringDone = description.ended(); // extracting the candidates clears it
    std::vector<Candidate> candidates = description.extractCandidates();
    {
        std::lock_guard lock(mMutex);
        // mRemote is stored without its candidates; they go straight to the agent below.
        mRemote = description;
        if (type == Description::Type::Offer) {
            // For an offer, the answer is built under the same lock that reads mTracks, so new
            // tracks and the prepared answer agree.
            Description answer = description.createAnswer();
            // Each offered media section becomes a track of ours unless one was added for its mid.
            for (size_t i = 0; i < answer.mediaCount(); ++i) {
                auto entry = answer.media(i);
                auto* media = std::get_if<Description::Media*>(&entry);
                if (!media || (*media)->direction() == Description::Direction::Inactive)
                    continue;
                const std::string mid = (*media)->mid();
                bool known = false;
                for (const auto& track : mTracks)
                    known = known || track->mid() == mid;
                if (known)
                    continue;
                // Each new track is created from the answer's section, so its direction is the
                // answering side's.
                auto track = std::make_shared<Track>(**media);
                track->setPoster(poster());
                mTracks.push_back(track);
                newTracks.push_back(track);
            }
            mPendingAnswer = std::move(answer);
        }
        // Candidates that arrived before any remote description are applied after the
        // description's own.
        candidates.insert(candidates.end(), mEarlyCandidates.begin(), mEarlyCandidates.end());
        mEarlyCandidates.clear();
        // Each track learns the remote section of its mid: SSRCs and payload types to route by.
        for (size_t i = 0; i < description.mediaCount(); ++i) {
            auto entry = description.media(i);
            if (auto* media = std::get_if<Description::Media*>(&entry))
                for (const auto& track : mTracks)
                    if (track->mid() == (*media)->mid())
                        track->setRemoteMedia(**media);
        }
    }
    ice->setRemoteCredentials(*description.iceUfrag(), *description.icePwd());
    applyRemoteCandidates(ice, candidates);
    if (remoteGatheringDone)
        ice->setRemoteGatheringDone();
    // Track notifications are posted after mMutex is released, each with the track.
    for (const auto& track : newTracks)
        notify(&Callbacks::track, track);
    changeSignalingState(type == Description::Type::Offer ? SignalingState::HaveRemoteOffer
                                                          : SignalingState::Stable);
    if (type == Description::Type::Answer && mState.load() == State::New)
        changeState(State::Connecting);
    // With auto negotiation the answer follows at once. The signaling state is already
    // HaveRemoteOffer, which setLocalDescription requires.
    if (type == Description::Type::Offer && !mConfig.disableAutoNegotiation)
        setLocalDescription(Description::Type::Answer);
}

void PeerConnection::applyRemoteCandidates(const std::shared_ptr<IceTransport>& ice,
                                           const std::vector<Candidate>& candidates) {
    // A rejected candidate is only logged, and the remaining candidates are still tried.
    for (const auto& candidate : candidates)
        if (!ice->addRemoteCandidate(candidate))
            log(LogLevel::Debug, "ICE: remote candidate not usable: ", candidate.candidate());
}

// After close a candidate is dropped. Before any remote description it is kept in mEarlyCandidates
// until setRemoteDescription applies it.
void PeerConnection::addRemoteCandidate(Candidate candidate) {
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard lock(mMutex);
        if (mClosed)
            return;
        if (!mRemote) {
            mEarlyCandidates.push_back(std::move(candidate));
            return;
        }
        ice = mIce;
    }
    if (ice)
        applyRemoteCandidates(ice, {candidate});
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    auto channel = mChannels.create(std::move(label), std::move(init));
    // mChannels.create returns null when it refuses the channel, and this turns that into an
    // exception.
    if (!channel)
        throw std::invalid_argument("the data channel's stream id is invalid or in use");
    return channel;
}

// Mids are unique among tracks: the check and the insertion happen under one lock. The new track
// appears in the next offer that buildOffer makes.
std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    std::lock_guard lock(mMutex);
    for (const auto& track : mTracks)
        if (track->mid() == description.mid())
            throw std::invalid_argument("a track with mid " + description.mid() + " exists");
    auto track = std::make_shared<Track>(std::move(description));
    track->setPoster(poster());
    mTracks.push_back(track);
    return track;
}

// Either pointer may be null to skip that side. The result is false, with outputs untouched, when
// there is no agent or no pair has been selected.
bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) const {
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard lock(mMutex);
        ice = mIce;
    }
    auto pair = ice ? ice->selectedPair() : std::nullopt;
    if (!pair)
        return false;
    if (local)
        *local = pair->first;
    if (remote)
        *remote = pair->second;
    return true;
}

// Candidates that arrive with no local description or after close are dropped. The others are
// tagged with the bundle mid, added to mLocal, then posted.
void PeerConnection::handleLocalCandidate(Candidate candidate) {
    {
        std::lock_guard lock(mMutex);
        if (!mLocal || mClosed)
            return;
        candidate.hintMid(mLocal->bundleMid());
        mLocal->addCandidate(candidate);
    }
    notify(&Callbacks::localCandidate, candidate);
}

void PeerConnection::handleIceState(quor::ice::IceState state) {
    using Agent = quor::ice::IceState;
    IceState mapped = IceState::New;
    switch (state) {
    case Agent::New:
        mapped = IceState::New;
        break;
    case Agent::Checking:
        mapped = IceState::Checking;
        break;
    case Agent::Connected:
        mapped = IceState::Connected;
        break;
    case Agent::Completed:
        mapped = IceState::Completed;
        break;
    case Agent::Failed:
        mapped = IceState::Failed;
        break;
    case Agent::Disconnected:
        mapped = IceState::Disconnected;
        break;
    }
    // Only a real change of the mapped state is notified.
    if (mIceState.exchange(mapped) != mapped)
        notify(&Callbacks::iceState, mapped);
    // Connected and Completed both call startDtls, which returns at once when DTLS already exists.
    if (mapped == IceState::Connected || mapped == IceState::Completed) {
        startDtls();
        // Back from a short disconnection: the layers above kept their state.
        std::lock_guard lock(mMutex);
        // Only a connection in Disconnected whose DTLS is still connected is set back here. A
        // first connection gets Connected from handleDtlsState instead.
        if (mDtls && mDtls->state() == Transport::State::Connected && mState.load() == State::Disconnected) {
            mState = State::Connected;
            notify(&Callbacks::state, State::Connected);
        }
    } else if (mapped == IceState::Failed) {
        // changeState ignores these once the connection is Closed.
        changeState(State::Failed);
    } else if (mapped == IceState::Disconnected) {
        changeState(State::Disconnected);
    }
}

// Creates DTLS at most once. This happens only when ICE, both descriptions and an open connection
// are present; otherwise it returns, so it can run on every ICE connect.
void PeerConnection::startDtls() {
    std::shared_ptr<DtlsTransport> dtls;
    {
        std::lock_guard lock(mMutex);
        if (mDtls || mClosed || !mIce || !mLocal || !mRemote)
            return;
        // RFC 8842 section 5: the answerer's a=setup decides; an offer is always actpass.
        const Description& answer = mLocal->type() == Description::Type::Answer ? *mLocal : *mRemote;
        const bool answerIsActive = answer.role() == Description::Role::Active;
        const bool weAnswered = mLocal->type() == Description::Type::Answer;
        // Here is the role for each case. If we answered active, the role is Client. If we offered
        // and the answer is active, it is Server. If we answered passive, it is Server. If we
        // offered and the answer is passive, it is Client.
        const auto role =
            answerIsActive == weAnswered ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
        DtlsTransport::Options options;
        options.role = role;
        options.certificate = mCertificate;
        std::string fingerprint = mRemote->fingerprint().value_or("");
        // The fingerprint string "sha-256 AB:CD" becomes "AB:CD"; a value without a space is kept
        // whole.
        if (auto space = fingerprint.find(' '); space != std::string::npos)
            fingerprint = fingerprint.substr(space + 1); // "sha-256 AB:CD:..."
        options.remoteFingerprint = fingerprint;
        options.mtu = mConfig.mtu.value_or(DtlsTransport::kDefaultMtu);
        if (mConfig.disableFingerprintVerification)
            log(LogLevel::Warning, "fingerprint verification cannot be disabled; the remote one is checked");
        // If the remote description has audio or video, or the configuration forces it, the
        // transport is DTLS-SRTP and feeds decrypted packets to routeMedia. Otherwise it is plain
        // DTLS.
        if (hasMedia(*mRemote) || mConfig.forceMediaTransport) {
            auto srtp = std::make_shared<DtlsSrtpTransport>(mIce, options);
            std::weak_ptr<PeerConnection> weak = weak_from_this();
            srtp->onMedia([weak](message_ptr message) {
                if (auto self = weak.lock())
                    self->routeMedia(message);
            });
            dtls = srtp;
        } else {
            dtls = std::make_shared<DtlsTransport>(mIce, options);
        }
        // The transport is stored under the lock, so concurrent calls create only one.
        mDtls = dtls;
    }
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    // The handler is registered and start() is called after mMutex is released, and
    // handleDtlsState itself locks mMutex.
    dtls->onStateChange([weak](Transport::State state) {
        if (auto self = weak.lock())
            self->handleDtlsState(state);
    });
    dtls->start();
}

void PeerConnection::handleDtlsState(Transport::State state) {
    switch (state) {
    case Transport::State::Connecting:
        changeState(State::Connecting);
        break;
    case Transport::State::Connected: {
        std::shared_ptr<DtlsTransport> dtls;
        bool application = false;
        {
            std::lock_guard lock(mMutex);
            dtls = mDtls;
            // SCTP starts only when both descriptions have an application section.
            application = mRemote && mRemote->hasApplication() && mLocal && mLocal->hasApplication();
        }
        if (!dtls)
            return;
        if (application)
            startSctp(dtls, dtls->role());
        if (auto srtp = std::dynamic_pointer_cast<DtlsSrtpTransport>(dtls)) {
            std::weak_ptr<PeerConnection> weak = weak_from_this();
            // Tracks are opened in a task on the executor, which holds the connection weakly.
            mExecutor->post([weak, srtp] {
                if (auto self = weak.lock())
                    self->openTracks(srtp);
            });
        }
        changeState(State::Connected);
        break;
    }
    case Transport::State::Failed:
        // Nothing crosses a finished DTLS connection any more: the channels close now rather than when
        // SCTP notices, which may be only at its heartbeat timeout when the peer's shutdown never left.
        mChannels.closeAll();
        changeState(State::Failed);
        break;
    case Transport::State::Disconnected:
        mChannels.closeAll();
        changeState(State::Disconnected);
        break;
    }
}

// Creates SCTP at most once and not after close. The channel handlers are bound before start() is
// called.
void PeerConnection::startSctp(const std::shared_ptr<DtlsTransport>& dtls, DtlsTransport::Role role) {
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard lock(mMutex);
        if (mSctp || mClosed)
            return;
        sctp = std::make_shared<SctpTransport>(dtls, mConfig.mtu.value_or(DtlsTransport::kDefaultMtu));
        mSctp = sctp;
    }
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    // Channels opened by the peer are posted to the dataChannel callback.
    mChannels.onDataChannel([weak](std::shared_ptr<DataChannel> channel) {
        if (auto self = weak.lock())
            self->notify(&Callbacks::dataChannel, channel);
    });
    mChannels.bind(sctp, role);
    sctp->onStateChange([weak](Transport::State state) {
        auto self = weak.lock();
        if (!self)
            return;
        if (state == Transport::State::Connected)
            self->mChannels.transportConnected();
        else if (state == Transport::State::Failed || state == Transport::State::Disconnected)
            self->mChannels.closeAll();
    });
    sctp->start();
}

// Only tracks that are not inactive are opened.
void PeerConnection::openTracks(const std::shared_ptr<DtlsSrtpTransport>& transport) {
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    for (const auto& track : tracks)
        if (track->direction() != Description::Direction::Inactive)
            track->open(transport);
}

// RTCP goes to every track it concerns, while RTP goes to exactly one track or none.
void PeerConnection::routeMedia(const message_ptr& message) {
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    if (message->type == Message::Control) {
        // To every track an SSRC in it names: receivers get reports about their sources, senders
        // the feedback (NACK, PLI, receiver reports) about our own SSRC.
        const auto named = rtcpSsrcs(*message);
        for (const auto& track : tracks) {
            const auto local = track->localSsrcs();
            const auto remote = track->remoteSsrcs();
            bool match = false;
            for (uint32_t ssrc : named)
                match = match || local.count(ssrc) || remote.count(ssrc);
            if (match)
                track->incoming(make_message(*message));
        }
        return;
    }
    // Anything shorter than the 12-octet RTP fixed header is dropped.
    if (message->size() < 12)
        return;
    const uint32_t ssrc = read32(std::span<const std::byte>(message->data(), message->size()), 8);
    // The marker bit is masked off the second octet: for example, 0xE0 gives payload type 96.
    const int payloadType = std::to_integer<int>((*message)[1]) & 0x7F;
    for (const auto& track : tracks)
        if (track->remoteSsrcs().count(ssrc)) {
            track->incoming(message);
            return;
        }
    // An SSRC the description did not announce: the receiving track with this payload type owns it.
    for (const auto& track : tracks) {
        const auto direction = track->direction();
        if ((direction == Description::Direction::RecvOnly ||
             direction == Description::Direction::SendRecv) &&
            track->hasPayloadType(payloadType)) {
            // The track learns the SSRC, so later packets from it take the first loop.
            track->learnRemoteSsrc(ssrc);
            track->incoming(message);
            return;
        }
    }
}

// Only the first call acts. It marks the connection closed and takes the transports out under the
// lock, so other methods then find null. Stopping happens outside the lock, from the top down:
// channels, SCTP, DTLS, ICE, then tracks.
void PeerConnection::close() {
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mMutex);
        if (mClosed)
            return;
        mClosed = true;
        ice.swap(mIce);
        dtls.swap(mDtls);
        sctp.swap(mSctp);
        tracks = mTracks;
    }
    mChannels.closeAll();
    if (sctp)
        sctp->stop();
    if (dtls)
        dtls->stop();
    if (ice)
        ice->stop();
    for (const auto& track : tracks)
        track->close();
    // IceState Closed is set and notified once, even if the agent reported nothing.
    if (mIceState.exchange(IceState::Closed) != IceState::Closed)
        notify(&Callbacks::iceState, IceState::Closed);
    changeState(State::Closed);
}

// Compare-exchange keeps a concurrent change from being overwritten blindly. Only an actual
// transition is notified, and Closed is never left.
void PeerConnection::changeState(State state) {
    State current = mState.load();
    do {
        if (current == state || current == State::Closed)
            return; // nothing follows Closed
    } while (!mState.compare_exchange_weak(current, state));
    notify(&Callbacks::state, state);
}

void PeerConnection::changeSignalingState(SignalingState state) {
    // exchange makes repeating the current state silent.
    if (mSignalingState.exchange(state) != state)
        notify(&Callbacks::signalingState, state);
}

void PeerConnection::changeGatheringState(GatheringState state) {
    if (mGatheringState.exchange(state) != state)
        notify(&Callbacks::gatheringState, state);
}

// Replaces the callback under mCallbackMutex. A notification already posted calls whichever
// function is set when it runs.
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.dataChannel = std::move(callback);
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.localDescription = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.localCandidate = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.state = std::move(callback);
}

void PeerConnection::onIceStateChange(std::function<void(IceState)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.iceState = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.gatheringState = std::move(callback);
}

void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.signalingState = std::move(callback);
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
    std::lock_guard lock(mCallbackMutex);
    mCallbacks.track = std::move(callback);
}

// After the swap every callback is empty, so pending notifications call nothing.
void PeerConnection::resetCallbacks() {
    Callbacks dropped;
    {
        std::lock_guard lock(mCallbackMutex);
        std::swap(dropped, mCallbacks);
    }
    // The user's functions (and what they capture) are destroyed here, outside the lock.
}

// kNames is indexed by the enum's numeric value, so its order must follow the enum's. Any value
// past the end gives "unknown".
const char* peerStateName(PeerConnection::State state) {
    static constexpr const char* kNames[] = {"new",          "connecting", "connected",
                                             "disconnected", "failed",     "closed"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

// The same index-into-names rule applies here, with seven names.
const char* iceStateName(PeerConnection::IceState state) {
    static constexpr const char* kNames[] = {"new",    "checking",     "connected", "completed",
                                             "failed", "disconnected", "closed"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

// The same rule applies here, with three names.
const char* gatheringStateName(PeerConnection::GatheringState state) {
    static constexpr const char* kNames[] = {"new", "in-progress", "complete"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

// The same rule applies here, with five names.
const char* signalingStateName(PeerConnection::SignalingState state) {
    static constexpr const char* kNames[] = {"stable", "have-local-offer", "have-remote-offer",
                                             "have-local-pranswer", "have-remote-pranswer"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

} // namespace rtc
