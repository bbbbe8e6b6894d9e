/*
 * Parses SDP text into a Description and writes one back out. Parsing reads the lines once. Each
 * m= line opens an Entry that the lines after it attach to. ICE credentials, fingerprint, role and
 * candidates go on the Description itself, and attributes that no code here interprets are kept
 * for regeneration. Candidates are tied to their section only after every line has been read,
 * through mCandidateSections, which is emptied afterwards. createAnswer builds a new Description
 * from an offer's sections, and generateSdp writes the session lines, a BUNDLE group of live
 * sections, then each section with its ICE, fingerprint, setup, own lines and candidates.
 */
#include "rtc/description.h"

#include "rtc/random.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>

namespace rtc {

namespace {

// Accepts both LF and CRLF endings by stripping a trailing '\r', and drops blank lines so that a
// trailing newline adds no entry.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Splits on any run of whitespace, so "a  b" gives two fields and an empty string gives none.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream stream(text);
    std::string field;
    while (stream >> field)
        fields.push_back(field);
    return fields;
}

void addLine(std::string& out, std::string_view line, std::string_view eol) {
    out.append(line);
    out.append(eol);
}

// ActPass, and any value outside the three roles, falls through to "actpass".
std::string roleToString(Description::Role role) {
    switch (role) {
    case Description::Role::Active:
        return "active";
    case Description::Role::Passive:
        return "passive";
    case Description::Role::ActPass:
        break;
    }
    return "actpass";
}

} // namespace

// mType starts at Unspec so that hintType accepts the given type. An a=setup line read by parse
// can still override the role. The session id comes from the o= line when there is one; otherwise
// it is a random value with the top bit cleared so that it fits a signed 64-bit range.
Description::Description(const std::string& sdp, Type type, Role role)
    : mType(Type::Unspec)
    , mRole(role) {
    hintType(type);
    parse(sdp);
    if (mSessionId.empty())
        mSessionId = std::to_string(random64() & 0x7FFFFFFFFFFFFFFFULL);
}

Description::Description(const std::string& sdp, const std::string& typeString)
    : Description(sdp, stringToType(typeString)) {}

// Entries are owned through unique_ptr, so each one is deep-copied with clone().
// mCandidateSections is not copied because it only has meaning during parsing.
Description::Description(const Description& other)
    : mType(other.mType)
    , mRole(other.mRole)
    , mSessionId(other.mSessionId)
    , mIceUfrag(other.mIceUfrag)
    , mIcePwd(other.mIcePwd)
    , mFingerprint(other.mFingerprint)
    , mSessionAttributes(other.mSessionAttributes)
    , mCandidates(other.mCandidates)
    , mEnded(other.mEnded) {
    for (const auto& entry : other.mEntries)
        mEntries.push_back(entry->clone());
}

// Builds the copy first and then moves it in, so a throwing clone() leaves *this unchanged.
Description& Description::operator=(const Description& other) {
    if (this != &other) {
        Description copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Unspec gives an empty string, and stringToType maps that empty string back to Unspec.
std::string Description::typeToString(Type type) {
    switch (type) {
    case Type::Offer:
        return "offer";
    case Type::Answer:
        return "answer";
    case Type::Pranswer:
        return "pranswer";
    case Type::Rollback:
        return "rollback";
    case Type::Unspec:
        break;
    }
    return "";
}

// Matching is case-sensitive: "Offer" or any unknown text gives Unspec.
Description::Type Description::stringToType(const std::string& text) {
    if (text == "offer")
        return Type::Offer;
    if (text == "answer")
        return Type::Answer;
    if (text == "pranswer")
        return Type::Pranswer;
    if (text == "rollback")
        return Type::Rollback;
    return Type::Unspec;
}

std::string Description::typeString() const {
    return typeToString(mType);
}

// Only the first type is kept, so later hints are ignored once a type is set. An answer given
// ActPass becomes Passive; an explicit Active or Passive is left as it is.
void Description::hintType(Type type) {
    if (mType != Type::Unspec)
        return;
    mType = type;
    // RFC 8842 5.3: an answer must pick a role; actpass is only for offers.
    if (mType == Type::Answer && mRole == Role::ActPass)
        mRole = Role::Passive;
}

// Clears every section's own credentials so that generateSdp writes the new session pair in each
// section.
void Description::setIceAttributes(std::string ufrag, std::string pwd) {
    mIceUfrag = std::move(ufrag);
    mIcePwd = std::move(pwd);
    for (auto& entry : mEntries) {
        entry->mIceUfrag.reset();
        entry->mIcePwd.reset();
    }
}

void Description::setFingerprint(std::string fingerprint) {
    mFingerprint = std::move(fingerprint);
}

// Moves the candidates out, leaving the list empty, and clears the end-of-candidates flag so that
// new candidates can follow.
std::vector<Candidate> Description::extractCandidates() {
    std::vector<Candidate> out;
    std::swap(out, mCandidates);
    mEnded = false;
    return out;
}

// Offers the mid of the first live section to the candidate before storing it.
void Description::addCandidate(Candidate candidate) {
    candidate.hintMid(bundleMid());
    mCandidates.push_back(std::move(candidate));
}

// current is the section that the following lines belong to; it stays null until the first m=
// line, so earlier lines are session-level. Any line not of the form "<char>=" throws.
void Description::parse(const std::string& sdp) {
    Entry* current = nullptr;
    for (const auto& line : splitLines(sdp)) {
        if (line.size() < 2 || line[1] != '=')
            throw std::invalid_argument("invalid SDP line: " + line);
        const char key = line[0];
        const std::string value = line.substr(2);
        if (key == 'm') {
            // m=<media> <port> <proto> <fmt> ...
            const auto fields = splitFields(value);
            // The port must parse as a number up to 65535; port 0 marks the section as removed.
            unsigned port = 0;
            if (fields.size() < 4 ||
                std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), port).ec !=
                    std::errc() ||
                port > 65535)
                throw std::invalid_argument("invalid SDP media line: " + line);
            // The section's index, as text, gives it a distinct mid to start with (the third
            // m-line gets "2"). The uniqueness check after the loop covers mids changed later.
            const std::string mid = std::to_string(mEntries.size());
            std::unique_ptr<Entry> entry;
            if (fields[0] == "application") {
                auto application = std::make_unique<Application>(mid);
                application->mFormats.assign(fields.begin() + 3, fields.end());
                // Known only when the section says so.
                application->mSctpPort.reset();
                application->mMaxMessageSize.reset();
                entry = std::move(application);
            } else {
                // Each format must be a whole decimal payload type from 0 to 127; "96x" or "200"
                // throws. rtpMapFor creates an empty map per type so that the m-line order is
                // kept.
                auto media = std::make_unique<Media>(fields[0], mid, Direction::Unknown);
                for (size_t i = 3; i < fields.size(); ++i) {
                    int payloadType = -1;
                    auto [ptr, ec] =
                        std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), payloadType);
                    if (ec != std::errc() || ptr != fields[i].data() + fields[i].size() || payloadType < 0 ||
                        payloadType > 127)
                        throw std::invalid_argument("invalid SDP media format: " + line);
                    media->rtpMapFor(payloadType);
                }
                entry = std::move(media);
            }
            entry->mProtocol = fields[2];
            entry->mRemoved = port == 0;
            current = entry.get();
            mEntries.push_back(std::move(entry));
        } else if (key == 'o') {
            const auto fields = splitFields(value);
            if (fields.size() >= 2)
                mSessionId = fields[1];
        } else if (key == 'b' && current) {
            // Only an audio or video section takes b=AS; a non-numeric value leaves the bitrate
            // unchanged.
            auto* media = dynamic_cast<Media*>(current);
            if (media && value.rfind("AS:", 0) == 0) {
                int kbps = 0;
                const auto number = value.substr(3);
                if (std::from_chars(number.data(), number.data() + number.size(), kbps).ec == std::errc())
                    media->mBitrate = kbps;
            }
        } else if (key == 'a') {
            // The key is everything before the first colon, so "a=sendrecv" gives key "sendrecv"
            // with an empty value, and "a=rtpmap:96 H264/90000" gives key "rtpmap" with value "96
            // H264/90000".
            const auto colon = value.find(':');
            const std::string attribute = value.substr(0, colon);
            const std::string attributeValue = colon == std::string::npos ? "" : value.substr(colon + 1);
            parseSessionAttribute(attribute, attributeValue, current);
        }
        // v=, s=, t=, c= and the rest are written afresh when generating.
    }
    // RFC 5888 4: "The identification-tag MUST be unique within an SDP session description."
    for (size_t i = 0; i < mEntries.size(); ++i)
        for (size_t j = i + 1; j < mEntries.size(); ++j)
            if (mEntries[i]->mid() == mEntries[j]->mid())
                throw std::invalid_argument("duplicate SDP mid: " + mEntries[i]->mid());
    // Each candidate recorded with a section index gets that section's final mid; candidates read
    // before any m= line (-1) are left as they are.
    for (size_t i = 0; i < mCandidates.size(); ++i)
        if (mCandidateSections[i] >= 0)
            mCandidates[i].hintMid(mEntries[static_cast<size_t>(mCandidateSections[i])]->mid());
    mCandidateSections.clear();
}

void Description::parseSessionAttribute(const std::string& key, const std::string& value, Entry* current) {
    // The first ufrag seen, at session or section level, becomes the session's. A later section
    // stores its own only when the value differs, so matching values are written once from the
    // session.
    if (key == "ice-ufrag") {
        // Without BUNDLE each section may have credentials of its own; the first are the session's.
        if (!mIceUfrag)
            mIceUfrag = value;
        else if (current && value != *mIceUfrag)
            current->mIceUfrag = value;
    } else if (key == "ice-pwd") {
        // Handled like ice-ufrag: the first value is the session's, and only a differing later
        // value is stored on the section.
        if (!mIcePwd)
            mIcePwd = value;
        else if (current && value != *mIcePwd)
            current->mIcePwd = value;
    } else if (key == "fingerprint") {
        // Only the first fingerprint is kept. It must be exactly "<hash> <hex>", or it throws;
        // "SHA-256 ab:cd" is stored as "sha-256 AB:CD".
        if (!mFingerprint) {
            // Hash names are case-insensitive; hex digits are written upper-case.
            auto fields = splitFields(value);
            if (fields.size() != 2)
                throw std::invalid_argument("invalid SDP fingerprint: " + value);
            std::transform(fields[0].begin(), fields[0].end(), fields[0].begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            std::transform(fields[1].begin(), fields[1].end(), fields[1].begin(),
                           [](unsigned char c) { return char(std::toupper(c)); });
            mFingerprint = fields[0] + " " + fields[1];
        }
    } else if (key == "setup") {
        // The last a=setup line wins. Any value other than active or passive, including holdconn,
        // is read as ActPass.
        mRole = value == "active" ? Role::Active : value == "passive" ? Role::Passive : Role::ActPass;
    } else if (key == "candidate") {
        // The section's mid may come after its candidates: it is filled in once the section is read.
        mCandidates.emplace_back("a=candidate:" + value);
        // Records the index of the current section, or -1 at session level, kept in step with
        // mCandidates so parse can fill in mids at the end.
        mCandidateSections.push_back(current ? static_cast<int>(mEntries.size()) - 1 : -1);
    } else if (key == "end-of-candidates") {
        mEnded = true;
    } else if (key == "group") {
        // BUNDLE is rewritten from the sections; other groupings are kept.
        if (value.rfind("BUNDLE", 0) != 0)
            mSessionAttributes.push_back(key + ":" + value);
    } else if (key == "msid-semantic") {
        // written afresh
    } else if (key == "bundle-only" && current) {
        // RFC 8843 6: port 0 with bundle-only is a section of the bundle, not a rejected one.
        current->mRemoved = false;
    } else if (current) {
        // The section's parser gets the attribute first; one it does not claim is kept as written,
        // without "a=".
        if (!current->parseAttribute(key, value))
            current->addAttribute(value.empty() ? key : key + ":" + value);
    } else {
        mSessionAttributes.push_back(value.empty() ? key : key + ":" + value);
    }
}

// Sections are stored as copies and appended in order, so the returned index is the new section's
// position.
int Description::addMedia(const Media& media) {
    mEntries.push_back(std::make_unique<Media>(media));
    return static_cast<int>(mEntries.size() - 1);
}

int Description::addMedia(const Application& application) {
    mEntries.push_back(std::make_unique<Application>(application));
    return static_cast<int>(mEntries.size() - 1);
}

int Description::addApplication(std::string mid) {
    return addMedia(Application(std::move(mid)));
}

int Description::addVideo(std::string mid, Direction direction) {
    return addMedia(Video(std::move(mid), direction));
}

int Description::addAudio(std::string mid, Direction direction) {
    return addMedia(Audio(std::move(mid), direction));
}

// at() throws std::out_of_range for a bad index. Any entry that is not an Application is treated
// as a Media.
std::variant<Description::Media*, Description::Application*> Description::media(size_t index) {
    auto* entry = mEntries.at(index).get();
    if (auto* application = dynamic_cast<Application*>(entry))
        return application;
    return static_cast<Media*>(entry);
}

std::variant<const Description::Media*, const Description::Application*>
Description::media(size_t index) const {
    const auto* entry = mEntries.at(index).get();
    if (const auto* application = dynamic_cast<const Application*>(entry))
        return application;
    return static_cast<const Media*>(entry);
}

Description::Application* Description::application() {
    for (auto& entry : mEntries)
        if (auto* application = dynamic_cast<Application*>(entry.get()))
            return application;
    return nullptr;
}

bool Description::hasApplication() const {
    return std::any_of(mEntries.begin(), mEntries.end(),
                       [](const auto& entry) { return dynamic_cast<const Application*>(entry.get()); });
}

// True for any Media entry, whatever its type string.
bool Description::hasAudioOrVideo() const {
    return std::any_of(mEntries.begin(), mEntries.end(),
                       [](const auto& entry) { return dynamic_cast<const Media*>(entry.get()); });
}

bool Description::hasMid(const std::string& mid) const {
    return entryForMid(mid) != nullptr;
}

const Description::Entry* Description::entryForMid(const std::string& mid) const {
    for (const auto& entry : mEntries)
        if (entry->mid() == mid)
            return entry.get();
    return nullptr;
}

// Gives "0" when there are no sections or all of them are removed.
std::string Description::bundleMid() const {
    for (const auto& entry : mEntries)
        if (!entry->isRemoved())
            return entry->mid();
    return "0";
}

Description Description::createAnswer() const {
    // The answer's role is Passive when the offer is Active and Active otherwise, so actpass is
    // answered with active.
    Description answer("", Type::Answer, mRole == Role::Active ? Role::Passive : Role::Active);
    for (const auto& entry : mEntries) {
        // The application section is answered with a new Application carrying only the mid, so the
        // default port and maximum message size are sent, not the offer's values. A removed offer
        // stays removed.
        if (const auto* application = dynamic_cast<const Application*>(entry.get())) {
            Application accepted(application->mid());
            if (application->isRemoved())
                accepted.markRemoved();
            answer.addMedia(accepted);
            continue;
        }
        const auto* media = static_cast<const Media*>(entry.get());
        Media reply = media->reciprocate();
        // Clearing kept attributes means unknown extensions in the offer are not echoed back.
        reply.mAttributes.clear(); // extensions this library does not implement are not accepted
        if (media->type() == "video")
            reply.filterRtpMaps(Media::isH264PacketizationMode1);
        else if (media->type() == "audio")
            reply.filterRtpMaps(Media::isOpus);
        else
            reply.filterRtpMaps([](const Media::RtpMap&) { return false; });
        // payloadTypes() returns a copy, so each listed type has a map. Only the feedback types
        // nack, nack pli and ccm fir survive.
        for (int payloadType : reply.payloadTypes()) {
            auto* map = reply.rtpMap(payloadType);
            std::erase_if(map->rtcpFeedback, [](const std::string& feedback) {
                return feedback != "nack" && feedback != "nack pli" && feedback != "ccm fir";
            });
        }
        // The rejected line keeps only the offer's first format. Its direction is Inactive, and it
        // is marked removed so that it is written with port 0.
        if (media->isRemoved() || reply.payloadTypes().empty()) {
            // RFC 8866 5.14 / RFC 3264 6: a rejected stream keeps its line with port 0 and a format.
            reply = Media(media->type(), media->mid(), Direction::Inactive);
            for (const auto& format : media->formats()) {
                reply.rtpMapFor(std::stoi(format));
                break;
            }
            reply.markRemoved();
        }
        // The offer's transport protocol is kept, whether the section is accepted or rejected.
        reply.mProtocol = media->protocol();
        answer.addMedia(reply);
    }
    return answer;
}

std::string Description::generateSdp(std::string_view eol) const {
    std::string out;
    addLine(out, "v=0", eol);
    // The session version is always 0, and the address fields are fixed.
    addLine(out, "o=- " + mSessionId + " 0 IN IP4 127.0.0.1", eol);
    addLine(out, "s=-", eol);
    addLine(out, "t=0 0", eol);
    // Lists the mids of live sections, e.g. "a=group:BUNDLE 0 1" when section "2" is removed. It
    // is written only when at least one section exists.
    std::string bundle = "a=group:BUNDLE";
    for (const auto& entry : mEntries)
        if (!entry->isRemoved())
            bundle += " " + entry->mid();
    if (!mEntries.empty())
        addLine(out, bundle, eol);
    for (const auto& attribute : mSessionAttributes)
        addLine(out, "a=" + attribute, eol);
    addLine(out, "a=msid-semantic: WMS *", eol);

    const std::string bundleSection = bundleMid();
    for (const auto& entry : mEntries) {
        // Live sections get port 9, the placeholder port used when ICE supplies the real
        // addresses; removed ones get 0. A section without formats is written with "0", so the
        // m-line always has a format.
        std::string mline = "m=" + entry->type() + (entry->isRemoved() ? " 0 " : " 9 ") + entry->protocol();
        auto formats = entry->formats();
        if (formats.empty())
            formats.push_back("0");
        for (const auto& format : formats)
            mline += " " + format;
        addLine(out, mline, eol);
        addLine(out, "c=IN IP4 0.0.0.0", eol);
        const auto* media = dynamic_cast<const Media*>(entry.get());
        if (media && media->bitrate() > 0)
            addLine(out, "b=AS:" + std::to_string(media->bitrate()), eol);
        addLine(out, "a=mid:" + entry->mid(), eol);
        // A removed section ends after its mid, with no direction, ICE, fingerprint or candidates.
        if (entry->isRemoved())
            continue;
        if (entry->direction() != Direction::Unknown)
            addLine(out, "a=" + directionToString(entry->direction()), eol);
        // A section's own credentials take precedence over the session's; when neither is set, no
        // line is written.
        if (auto ufrag = entry->mIceUfrag ? entry->mIceUfrag : mIceUfrag)
            addLine(out, "a=ice-ufrag:" + *ufrag, eol);
        if (auto pwd = entry->mIcePwd ? entry->mIcePwd : mIcePwd)
            addLine(out, "a=ice-pwd:" + *pwd, eol);
        if (mFingerprint)
            addLine(out, "a=fingerprint:" + *mFingerprint, eol);
        addLine(out, "a=setup:" + roleToString(mRole), eol);
        entry->generateLines(out, eol);
        // A candidate is written under the section whose mid it carries when that mid exists here;
        // otherwise it goes under the bundle section.
        for (const auto& candidate : mCandidates) {
            const std::string mid =
                candidate.hasMid() && entryForMid(candidate.mid()) ? candidate.mid() : bundleSection;
            if (mid == entry->mid())
                addLine(out, std::string(candidate), eol);
        }
        // end-of-candidates is written once, in the bundle section only.
        if (mEnded && entry->mid() == bundleSection)
            addLine(out, "a=end-of-candidates", eol);
    }
    return out;
}

} // namespace rtc
