// The media sections of a session description.
#include "rtc/description.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace rtc {

namespace {

// True only when the whole of text is a number that fits T. An empty string, a leading sign or
// space, trailing characters or an out-of-range value all fail, so "70000" fails for uint16_t and
// "12a" fails for any type.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Accepts only 0 through 127. Anything else, including a non-numeric token, throws with the full
// line, so the error names the attribute that failed.
int parsePayloadType(std::string_view text, const std::string& line) {
    int payloadType = -1;
    if (!parseNumber(text, payloadType) || payloadType < 0 || payloadType > 127)
        throw std::invalid_argument("invalid payload type in SDP line: " + line);
    return payloadType;
}

// Splits at the first separator only, so the second half keeps any later separators. With no
// separator the whole text comes first and the second half is empty.
std::pair<std::string, std::string> splitOnce(const std::string& text, char separator) {
    const auto pos = text.find(separator);
    if (pos == std::string::npos)
        return {text, ""};
    return {text.substr(0, pos), text.substr(pos + 1)};
}

void addLine(std::string& out, std::string_view line, std::string_view eol) {
    out.append(line);
    out.append(eol);
}

// Each char is converted to unsigned char before std::tolower, since passing a negative char to it
// is undefined.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Unknown yields an empty string, which no attribute key equals, so Entry::parseAttribute never
// matches it.
std::string directionToString(Description::Direction direction) {
    switch (direction) {
    case Description::Direction::SendOnly:
        return "sendonly";
    case Description::Direction::RecvOnly:
        return "recvonly";
    case Description::Direction::SendRecv:
        return "sendrecv";
    case Description::Direction::Inactive:
        return "inactive";
    case Description::Direction::Unknown:
        break;
    }
    return "";
}

Description::Entry::Entry(std::string type, std::string protocol, std::string mid, Direction direction)
    : mType(std::move(type))
    , mProtocol(std::move(protocol))
    , mMid(std::move(mid))
    , mDirection(direction) {}

// Returns true when the key was consumed; subclasses call this first and then try their own keys,
// returning false for keys none of them handles. A direction is recognised by its key alone, such
// as "sendrecv" with an empty value.
bool Description::Entry::parseAttribute(const std::string& key, const std::string& value) {
    if (key == "mid") {
        mMid = value;
        return true;
    }
    for (auto direction :
         {Direction::SendOnly, Direction::RecvOnly, Direction::SendRecv, Direction::Inactive}) {
        if (key == directionToString(direction)) {
            mDirection = direction;
            return true;
        }
    }
    return false;
}

// Writes each stored attribute back as an "a=" line, in stored order.
void Description::Entry::generateLines(std::string& out, std::string_view eol) const {
    for (const auto& attribute : mAttributes)
        addLine(out, "a=" + attribute, eol);
}

Description::Application::Application(std::string mid)
    : Entry("application", "UDP/DTLS/SCTP", std::move(mid), Direction::Unknown) {}

// A numeric value that does not parse, such as an sctp-port above 65535, throws rather than being
// ignored.
bool Description::Application::parseAttribute(const std::string& key, const std::string& value) {
    if (Entry::parseAttribute(key, value))
        return true;
    if (key == "sctp-port") {
        uint16_t port = 0;
        if (!parseNumber(value, port))
            throw std::invalid_argument("invalid SDP sctp-port: " + value);
        mSctpPort = port;
        return true;
    }
    if (key == "max-message-size") {
        size_t size = 0;
        if (!parseNumber(value, size))
            throw std::invalid_argument("invalid SDP max-message-size: " + value);
        mMaxMessageSize = size;
        return true;
    }
    return false;
}

// Only values that were set are written, after the generic attributes.
void Description::Application::generateLines(std::string& out, std::string_view eol) const {
    Entry::generateLines(out, eol);
    if (mSctpPort)
        addLine(out, "a=sctp-port:" + std::to_string(*mSctpPort), eol);
    if (mMaxMessageSize)
        addLine(out, "a=max-message-size:" + std::to_string(*mMaxMessageSize), eol);
}

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : Entry(std::move(type), "UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

// Null when the payload type has no entry; the pointer stays usable until that entry is removed.
const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
    auto it = mRtpMaps.find(payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) {
    auto it = mRtpMaps.find(payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

// Returns the entry for payloadType, creating it with its type set when missing. mPayloadTypes
// gets the type once, in first-seen order, which formats() and generateLines() follow.
Description::Media::RtpMap& Description::Media::rtpMapFor(int payloadType) {
    auto [it, inserted] = mRtpMaps.try_emplace(payloadType);
    if (inserted) {
        it->second.payloadType = payloadType;
        if (std::find(mPayloadTypes.begin(), mPayloadTypes.end(), payloadType) == mPayloadTypes.end())
            mPayloadTypes.push_back(payloadType);
    }
    return it->second;
}

// Replaces any existing entry whole, including feedback and fmtp lines parsed earlier, while the
// type keeps its place in the order.
void Description::Media::addRtpMap(RtpMap map) {
    const int payloadType = map.payloadType;
    rtpMapFor(payloadType) = std::move(map);
}

// Drops the entry and every occurrence of the type from the order, keeping the two in step.
void Description::Media::removeRtpMap(int payloadType) {
    mRtpMaps.erase(payloadType);
    std::erase(mPayloadTypes, payloadType);
}

void Description::Media::filterRtpMaps(const std::function<bool(const RtpMap&)>& keep) {
    // Iterates over a copy because removeRtpMap erases from mPayloadTypes during the loop; a
    // listed type with no entry is removed too.
    for (int payloadType : std::vector<int>(mPayloadTypes)) {
        const auto* map = rtpMap(payloadType);
        if (!map || !keep(*map))
            removeRtpMap(payloadType);
    }
}

// A known ssrc is not listed twice, but a given name still replaces its cname.
void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name,
                                 std::optional<std::string> msid, std::optional<std::string> trackId) {
    if (std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) == mSsrcs.end())
        mSsrcs.push_back(ssrc);
    if (name)
        mCNames[ssrc] = *name;
    if (msid) {
        // The value is "<msid> <track id>" with the track id defaulting to the msid, so msid "s1"
        // alone gives "s1 s1". It also becomes the section-wide msid, so the last call wins.
        const std::string value = *msid + " " + trackId.value_or(*msid);
        mSsrcMsids[ssrc] = value;
        mMsid = value;
    }
}

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
    auto it = mCNames.find(ssrc);
    if (it == mCNames.end())
        return std::nullopt;
    return it->second;
}

void Description::Media::clearSSRCs() {
    mSsrcs.clear();
    mCNames.clear();
    mSsrcMsids.clear();
    mMsid.reset();
}

// Copies this section for the opposite side: SendOnly and RecvOnly swap, other directions stay,
// and the SSRC data and bitrate are cleared, so only codecs, mid and direction carry over.
Description::Media Description::Media::reciprocate() const {
    Media other(*this);
    switch (mDirection) {
    case Direction::SendOnly:
        other.mDirection = Direction::RecvOnly;
        break;
    case Direction::RecvOnly:
        other.mDirection = Direction::SendOnly;
        break;
    default:
        break;
    }
    other.clearSSRCs();
    other.mBitrate = 0;
    return other;
}

bool Description::Media::parseAttribute(const std::string& key, const std::string& value) {
    if (Entry::parseAttribute(key, value))
        return true;
    // Rebuilt only so that error messages quote the attribute as written.
    const std::string line = "a=" + key + ":" + value;
    if (key == "rtpmap") {
        // a=rtpmap:<payload type> <encoding name>/<clock rate>[/<encoding parameters>]
        auto [pt, rest] = splitOnce(value, ' ');
        auto& map = rtpMapFor(parsePayloadType(pt, line));
        auto [name, clock] = splitOnce(rest, '/');
        auto [rate, encoding] = splitOnce(clock, '/');
        if (name.empty() || !parseNumber(rate, map.clockRate))
            throw std::invalid_argument("invalid SDP line: " + line);
        map.format = name;
        map.encodingParameters = encoding;
        return true;
    }
    if (key == "fmtp" || key == "rtcp-fb") {
        // The text after the first space is kept whole, so "96 nack pli" adds "nack pli" to
        // payload type 96.
        auto [pt, rest] = splitOnce(value, ' ');
        if (pt == "*")
            return false; // wildcard feedback: kept as written
        auto& map = rtpMapFor(parsePayloadType(pt, line));
        (key == "fmtp" ? map.formatParameters : map.rtcpFeedback).push_back(rest);
        return true;
    }
    if (key == "ssrc") {
        // a=ssrc:<ssrc> <attribute>[:<value>] (RFC 5576)
        auto [id, rest] = splitOnce(value, ' ');
        uint32_t ssrc = 0;
        if (!parseNumber(id, ssrc))
            throw std::invalid_argument("invalid SDP line: " + line);
        if (std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) == mSsrcs.end())
            mSsrcs.push_back(ssrc);
        auto [attribute, attributeValue] = splitOnce(rest, ':');
        if (attribute == "cname")
            mCNames[ssrc] = attributeValue;
        else if (attribute == "msid")
            mSsrcMsids[ssrc] = attributeValue;
        // Any other per-ssrc attribute still registers the ssrc, but its value is not kept.
        return true;
    }
    if (key == "msid") {
        mMsid = value;
        return true;
    }
    if (key == "rtcp-mux")
        return true; // always written for media sections
    return false;
}

// The payload types as decimal strings, in the same order as the rtpmap lines.
std::vector<std::string> Description::Media::formats() const {
    std::vector<std::string> out;
    for (int payloadType : mPayloadTypes)
        out.push_back(std::to_string(payloadType));
    return out;
}

// Writes rtcp-mux and the generic attributes first. Then come, per payload type, its rtpmap,
// rtcp-fb and fmtp lines, and last the msid and per-ssrc lines.
void Description::Media::generateLines(std::string& out, std::string_view eol) const {
    addLine(out, "a=rtcp-mux", eol);
    Entry::generateLines(out, eol);
    for (int payloadType : mPayloadTypes) {
        // at() throws if a listed type has no entry; rtpMapFor and removeRtpMap keep the list and
        // the entries in step.
        const auto& map = mRtpMaps.at(payloadType);
        const std::string pt = std::to_string(payloadType);
        // An entry with no format, such as one created only by an fmtp line, gets no rtpmap line
        // but keeps its feedback and fmtp lines.
        if (!map.format.empty()) {
            // For opus this gives "a=rtpmap:111 opus/48000/2"; for H264 the empty encoding leaves
            // "a=rtpmap:96 H264/90000".
            std::string rtpmap = "a=rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate);
            if (!map.encodingParameters.empty())
                rtpmap += "/" + map.encodingParameters;
            addLine(out, rtpmap, eol);
        }
        for (const auto& feedback : map.rtcpFeedback)
            addLine(out, "a=rtcp-fb:" + pt + " " + feedback, eol);
        for (const auto& parameters : map.formatParameters)
            addLine(out, "a=fmtp:" + pt + " " + parameters, eol);
    }
    if (mMsid)
        addLine(out, "a=msid:" + *mMsid, eol);
    for (uint32_t ssrc : mSsrcs) {
        const std::string prefix = "a=ssrc:" + std::to_string(ssrc) + " ";
        if (auto it = mCNames.find(ssrc); it != mCNames.end())
            addLine(out, prefix + "cname:" + it->second, eol);
        if (auto it = mSsrcMsids.find(ssrc); it != mSsrcMsids.end())
            addLine(out, prefix + "msid:" + it->second, eol);
    }
}

// Builds one entry and replaces any with that payload type. A non-empty profile becomes the single
// fmtp line.
void Description::Media::addCodec(int payloadType, const std::string& codec, int clockRate,
                                  const std::string& encoding, const std::optional<std::string>& profile,
                                  const std::vector<std::string>& feedback) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = codec;
    map.clockRate = clockRate;
    map.encodingParameters = encoding;
    map.rtcpFeedback = feedback;
    if (profile && !profile->empty())
        map.formatParameters.push_back(*profile);
    addRtpMap(std::move(map));
}

Description::Audio::Audio(std::string mid, Direction direction)
    : Media("audio", std::move(mid), direction) {}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
    // RFC 7587 7: "opus/48000/2" whatever the actual channel count.
    addCodec(payloadType, "opus", 48000, "2", profile, {});
}

Description::Video::Video(std::string mid, Direction direction)
    : Media("video", std::move(mid), direction) {}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile) {
    // Browsers send neither NACK nor PLI unless the offer asks for both.
    addCodec(payloadType, "H264", 90000, "", profile, {"nack", "nack pli"});
}

// True when the format is H264 in any case and one ';'-separated fmtp item, after leading spaces
// are stripped, equals "packetization-mode=1" exactly. In "level-asymmetry-allowed=1;
// packetization-mode=1" the second item matches after trimming; trailing spaces or other casing do
// not.
bool Description::Media::isH264PacketizationMode1(const RtpMap& map) {
    if (!equalsIgnoreCase(map.format, "H264"))
        return false;
    for (const auto& parameters : map.formatParameters) {
        size_t start = 0;
        // The <= makes sure an item ending at the last character is still checked. end is then
        // size, start becomes size + 1 and the loop stops.
        while (start <= parameters.size()) {
            const size_t end = std::min(parameters.find(';', start), parameters.size());
            std::string item = parameters.substr(start, end - start);
            // An all-space item becomes empty, since find_first_not_of returns npos and erase then
            // clears everything.
            item.erase(0, item.find_first_not_of(' '));
            if (item == "packetization-mode=1")
                return true;
            start = end + 1;
        }
    }
    return false;
}

bool Description::Media::isOpus(const RtpMap& map) {
    return equalsIgnoreCase(map.format, "opus");
}

} // namespace rtc
