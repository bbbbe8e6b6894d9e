#include "rtc/h264rtppacketizer.h"

#include <stdexcept>

namespace rtc {

namespace {
// RFC 6184 5.8: FU-A is NAL unit type 28; its two header octets precede each fragment.
constexpr uint8_t kFuA = 28;
constexpr size_t kFuHeaderSize = 2;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
} // namespace

H264RtpPacketizer::H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(config))
    , mSeparator(separator)
    , mMaxFragmentSize(maxFragmentSize) {
    if (mMaxFragmentSize <= kFuHeaderSize)
        throw std::invalid_argument("H.264 maximum fragment size too small");
}

std::vector<binary> H264RtpPacketizer::fragment(std::span<const std::byte> frame) {
    std::vector<binary> payloads;
    for (auto unit : splitNalUnits(frame, mSeparator)) {
        if (unit.size() <= mMaxFragmentSize) {
            payloads.emplace_back(unit.begin(), unit.end());
            continue;
        }
        // RFC 6184 5.8: the FU indicator keeps the F and NRI bits of the NAL unit header; the FU
        // header carries its type. The NAL header octet itself is not sent.
        const uint8_t header = std::to_integer<uint8_t>(unit[0]);
        const auto indicator = static_cast<std::byte>((header & 0xE0) | kFuA);
        const uint8_t type = header & 0x1F;
        const size_t chunk = mMaxFragmentSize - kFuHeaderSize;
        auto rest = unit.subspan(1);
        for (size_t offset = 0; offset < rest.size(); offset += chunk) {
            const size_t size = std::min(chunk, rest.size() - offset);
            uint8_t fuHeader = type;
            if (offset == 0)
                fuHeader |= kFuStart;
            if (offset + size == rest.size())
                fuHeader |= kFuEnd;
            binary payload;
            payload.reserve(kFuHeaderSize + size);
            payload.push_back(indicator);
            payload.push_back(static_cast<std::byte>(fuHeader));
            payload.insert(payload.end(), rest.begin() + static_cast<ptrdiff_t>(offset),
                           rest.begin() + static_cast<ptrdiff_t>(offset + size));
            payloads.push_back(std::move(payload));
        }
    }
    return payloads;
}

} // namespace rtc
