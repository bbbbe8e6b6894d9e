/*
 * Splits an Annex-B H.264 byte stream into access units: nalRanges finds NAL payloads between
 * start codes, splitAccessUnits groups them by type, and readAccessUnits loads a whole file and
 * splits it. containsIdr uses the same ranges to test a buffer for an IDR slice.
 */
#include "AccessUnitReader.h"

#include <fstream>
#include <iterator>

namespace quor::rtcpeer {

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalDelimiter = 9;

unsigned octet(const rtc::binary& data, size_t at) {
    return std::to_integer<unsigned>(data[at]);
}

// NAL unit payload ranges [begin, end) between start codes.
std::vector<std::pair<size_t, size_t>> nalRanges(const rtc::binary& data) {
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t start = std::string::npos;
    size_t i = 0;
    // Only the three-byte start code is matched; for a four-byte one the extra leading zero is
    // trimmed from the previous payload below. Two adjacent start codes give an empty range, which
    // callers skip.
    while (i + 3 <= data.size()) {
        if (octet(data, i) == 0 && octet(data, i + 1) == 0 && octet(data, i + 2) == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && octet(data, end - 1) == 0)
                    end--; // trailing zero octets belong to the next start code
                ranges.emplace_back(start, end);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    // The last payload runs to the end of the data; bytes before the first start code belong to no
    // range.
    if (start != std::string::npos && start < data.size())
        ranges.emplace_back(start, data.size());
    return ranges;
}

} // namespace

bool containsIdr(const rtc::binary& annexB) {
    for (const auto& [begin, end] : nalRanges(annexB))
        if (end > begin && (octet(annexB, begin) & 0x1F) == kNalIdr)
            return true;
    return false;
}

std::vector<AccessUnit> splitAccessUnits(const rtc::binary& stream) {
    std::vector<AccessUnit> units;
    AccessUnit current;
    bool hasSlice = false;
    auto finish = [&] {
        if (!current.data.empty())
            units.push_back(std::move(current));
        current = AccessUnit{};
        hasSlice = false;
    };
    for (const auto& [begin, end] : nalRanges(stream)) {
        if (end <= begin)
            continue;
        // The low five bits of the first payload byte are the NAL type; types 1 to 5 are coded
        // slices.
        const int type = static_cast<int>(octet(stream, begin) & 0x1F);
        const bool slice = type >= kNalSlice && type <= kNalIdr;
        // first_mb_in_slice is ue(v): its value is 0 exactly when its first bit is 1.
        const bool firstSlice = slice && end > begin + 1 && (octet(stream, begin + 1) & 0x80) != 0;
        const bool startsUnit =
            type == kNalDelimiter || type == kNalSps || type == kNalPps || type == kNalSei;
        // A unit closes only once it holds a slice, when a delimiter, SPS, PPS, SEI or the first
        // slice of a new picture arrives; parameter sets before the first slice stay with it.
        if (hasSlice && (startsUnit || firstSlice))
            finish();
        // Each NAL is written with a four-byte start code whatever the input used.
        for (int b : {0, 0, 0, 1})
            current.data.push_back(std::byte(b));
        current.data.insert(current.data.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
                            stream.begin() + static_cast<std::ptrdiff_t>(end));
        hasSlice = hasSlice || slice;
        current.keyFrame = current.keyFrame || type == kNalIdr;
    }
    finish();
    return units;
}

bool readAccessUnits(const std::string& path, std::vector<AccessUnit>* units, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    rtc::binary data(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        data[i] = std::byte(static_cast<unsigned char>(bytes[i]));
    *units = splitAccessUnits(data);
    // An empty file or one without start codes yields no units and counts as an error.
    if (units->empty()) {
        *error = path + " holds no H.264 access unit";
        return false;
    }
    return true;
}

} // namespace quor::rtcpeer
