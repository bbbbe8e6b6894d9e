// A session description (SDP, RFC 8866) as WebRTC uses it (RFC 8829): parsed from and generated to
// text with CRLF line ends, with media sections for audio, video and the data channel
// application. Attributes this library does not interpret are kept in order and written back.
//
// Not thread-safe: a Description is a value owned by one thread at a time.
#pragma once

#include "rtc/candidate.h"

#include <functional>
#include <map>
#include <memory>
#include <variant>

namespace rtc {

class Description {
public:
    // The orders of these enumerations are relied on by callers' name tables.
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    enum class Role { ActPass, Passive, Active };
    enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

    static constexpr uint16_t kDefaultSctpPort = 5000; // RFC 8841 5: the usual value
    static constexpr size_t kDefaultMaxMessageSize = 262144;

    // Throws std::invalid_argument on a malformed media line, rtpmap, fmtp, ssrc or candidate.
    explicit Description(const std::string& sdp = "", Type type = Type::Unspec, Role role = Role::ActPass);
    // typeString is "offer", "answer", "pranswer", "rollback" or empty.
    Description(const std::string& sdp, const std::string& typeString);
    Description(const Description& other);
    Description& operator=(const Description& other);
    Description(Description&&) noexcept = default;
    Description& operator=(Description&&) noexcept = default;
    ~Description() = default;

    Type type() const { return mType; }
    std::string typeString() const;
    static std::string typeToString(Type type);
    static Type stringToType(const std::string& text);
    void hintType(Type type);
    Role role() const { return mRole; }
    void setRole(Role role) { mRole = role; }

    std::optional<std::string> iceUfrag() const { return mIceUfrag; }
    std::optional<std::string> icePwd() const { return mIcePwd; }
    void setIceAttributes(std::string ufrag, std::string pwd);
    // "sha-256 AB:CD:...": the hash function name and the upper-case fingerprint.
    std::optional<std::string> fingerprint() const { return mFingerprint; }
    void setFingerprint(std::string fingerprint);

    // Candidates in description order; each carries the mid of its section.
    std::vector<Candidate> candidates() const { return mCandidates; }
    std::vector<Candidate> extractCandidates();
    void addCandidate(Candidate candidate);
    void endCandidates() { mEnded = true; }
    bool ended() const { return mEnded; }

    class Entry {
    public:
        virtual ~Entry() = default;
        const std::string& type() const { return mType; } // "audio", "video", "application", ...
        const std::string& protocol() const { return mProtocol; }
        const std::string& mid() const { return mMid; }
        Direction direction() const { return mDirection; }
        void setDirection(Direction direction) { mDirection = direction; }
        bool isRemoved() const { return mRemoved; }
        void markRemoved() { mRemoved = true; }
        // Attribute lines kept as written, without "a=".
        const std::vector<std::string>& attributes() const { return mAttributes; }
        void addAttribute(std::string attribute) { mAttributes.push_back(std::move(attribute)); }

        // Interprets one "a=" attribute value of this section; false when it is not its own.
        virtual bool parseAttribute(const std::string& key, const std::string& value);
        virtual std::vector<std::string> formats() const = 0;
        virtual void generateLines(std::string& out, std::string_view eol) const;
        virtual std::unique_ptr<Entry> clone() const = 0;

    protected:
        Entry(std::string type, std::string protocol, std::string mid, Direction direction);

        std::string mType;
        std::string mProtocol;
        std::string mMid;
        Direction mDirection;
        bool mRemoved = false;
        std::vector<std::string> mAttributes;
        std::optional<std::string> mIceUfrag; // only where it differs from the session's
        std::optional<std::string> mIcePwd;

        friend class Description;
    };

    // The data channel section (RFC 8841).
    class Application : public Entry {
    public:
        explicit Application(std::string mid = "data");

        // Empty when a parsed section gave none (older peers announce the port with a=sctpmap).
        std::optional<uint16_t> sctpPort() const { return mSctpPort; }
        void setSctpPort(uint16_t port) { mSctpPort = port; }
        std::optional<size_t> maxMessageSize() const { return mMaxMessageSize; }
        void setMaxMessageSize(size_t size) { mMaxMessageSize = size; }

        bool parseAttribute(const std::string& key, const std::string& value) override;
        std::vector<std::string> formats() const override { return mFormats; }
        void generateLines(std::string& out, std::string_view eol) const override;
        std::unique_ptr<Entry> clone() const override { return std::make_unique<Application>(*this); }

    private:
        std::vector<std::string> mFormats{"webrtc-datachannel"};
        std::optional<uint16_t> mSctpPort = kDefaultSctpPort;
        std::optional<size_t> mMaxMessageSize = kDefaultMaxMessageSize;

        friend class Description;
    };

    // An audio or video section (RTP/AVPF profile, RFC 5124).
    class Media : public Entry {
    public:
        struct RtpMap {
            int payloadType = 0;
            std::string format; // encoding name, e.g. "H264", "opus"
            int clockRate = 0;
            std::string encodingParameters;            // e.g. "2" channels
            std::vector<std::string> rtcpFeedback;     // e.g. "nack", "nack pli"
            std::vector<std::string> formatParameters; // fmtp values
        };

        Media(std::string type, std::string mid, Direction direction);

        static bool isH264PacketizationMode1(const RtpMap& map);
        static bool isOpus(const RtpMap& map);

        std::vector<int> payloadTypes() const { return mPayloadTypes; }
        bool hasPayloadType(int payloadType) const { return mRtpMaps.count(payloadType) > 0; }
        const RtpMap* rtpMap(int payloadType) const;
        RtpMap* rtpMap(int payloadType);
        void addRtpMap(RtpMap map);
        void removeRtpMap(int payloadType);
        // Keeps only the formats for which keep() is true.
        void filterRtpMaps(const std::function<bool(const RtpMap&)>& keep);

        // a=ssrc lines: cname, and msid with the track id.
        void addSSRC(uint32_t ssrc, std::optional<std::string> name,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        std::vector<uint32_t> getSSRCs() const { return mSsrcs; }
        std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;
        void clearSSRCs();

        // Application-specific maximum bandwidth (b=AS) in kbps; 0 removes it.
        void setBitrate(int kbps) { mBitrate = kbps; }
        int bitrate() const { return mBitrate; }

        // The description of the same section from the other side: directions swapped, this
        // side's SSRCs and bandwidth dropped.
        Media reciprocate() const;

        bool parseAttribute(const std::string& key, const std::string& value) override;
        std::vector<std::string> formats() const override;
        void generateLines(std::string& out, std::string_view eol) const override;
        std::unique_ptr<Entry> clone() const override { return std::make_unique<Media>(*this); }

    protected:
        void addCodec(int payloadType, const std::string& codec, int clockRate, const std::string& encoding,
                      const std::optional<std::string>& profile, const std::vector<std::string>& feedback);

    private:
        RtpMap& rtpMapFor(int payloadType); // creates it when missing

        std::vector<int> mPayloadTypes; // m-line order
        std::map<int, RtpMap> mRtpMaps;
        std::vector<uint32_t> mSsrcs;
        std::map<uint32_t, std::string> mCNames;
        std::map<uint32_t, std::string> mSsrcMsids; // "msid trackid"
        std::optional<std::string> mMsid;           // a=msid value
        int mBitrate = 0;

        friend class Description;
    };

    class Audio : public Media {
    public:
        static constexpr const char* kDefaultOpusProfile = "minptime=10;useinbandfec=1";
        explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
        void addOpusCodec(int payloadType, std::optional<std::string> profile = kDefaultOpusProfile);
    };

    class Video : public Media {
    public:
        static constexpr const char* kDefaultH264Profile =
            "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
        explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
        // Adds H.264 at 90 kHz with generic NACK and PLI feedback (RFC 4585).
        void addH264Codec(int payloadType, std::optional<std::string> profile = kDefaultH264Profile);
    };

    // Sections in order. Returns the index of the added section.
    int addMedia(const Media& media);
    int addMedia(const Application& application);
    int addApplication(std::string mid = "data");
    int addVideo(std::string mid = "video", Direction direction = Direction::SendOnly);
    int addAudio(std::string mid = "audio", Direction direction = Direction::SendOnly);
    size_t mediaCount() const { return mEntries.size(); }
    std::variant<Media*, Application*> media(size_t index);
    std::variant<const Media*, const Application*> media(size_t index) const;
    Application* application();
    bool hasApplication() const;
    bool hasAudioOrVideo() const;
    bool hasMid(const std::string& mid) const;
    // The first section that is not removed; its mid names the BUNDLE group's transport.
    std::string bundleMid() const;

    // The answer this library gives to an offer: each audio section keeps only Opus and each video
    // section only H.264 with packetization-mode=1, reciprocated; a section left without formats,
    // or of another kind, is rejected (port 0); the application section is accepted. ICE
    // attributes and fingerprint are left for the caller; the DTLS role answers actpass with active.
    Description createAnswer() const;

    std::string generateSdp(std::string_view eol = "\r\n") const;
    operator std::string() const { return generateSdp(); }

private:
    void parse(const std::string& sdp);
    void parseSessionAttribute(const std::string& key, const std::string& value, Entry* current);
    const Entry* entryForMid(const std::string& mid) const;

    Type mType = Type::Unspec;
    Role mRole = Role::ActPass;
    std::string mSessionId;
    std::optional<std::string> mIceUfrag;
    std::optional<std::string> mIcePwd;
    std::optional<std::string> mFingerprint;
    std::vector<std::string> mSessionAttributes; // kept as written, without "a="
    std::vector<std::unique_ptr<Entry>> mEntries;
    std::vector<Candidate> mCandidates;
    std::vector<int> mCandidateSections; // while parsing: section index of each candidate, -1 for none
    bool mEnded = false;
};

std::string directionToString(Description::Direction direction);

} // namespace rtc
