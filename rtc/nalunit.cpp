#include "rtc/nalunit.h"

#include "rtc/byteio.h"

namespace rtc {

namespace {

std::span<const std::byte> trimTrailingZeros(std::span<const std::byte> unit) {
    size_t size = unit.size();
    while (size > 0 && unit[size - 1] == std::byte{0})
        --size;
    return unit.first(size);
}

// Position just after the next 00 00 01 at or after from, or npos.
size_t findStartCode(std::span<const std::byte> data, size_t from) {
    for (size_t i = from; i + 3 <= data.size(); ++i) {
        if (data[i + 2] > std::byte{1}) {
            i += 2; // no start code can cover this octet
            continue;
        }
        if (data[i] == std::byte{0} && data[i + 1] == std::byte{0} && data[i + 2] == std::byte{1})
            return i + 3;
    }
    return std::string::npos;
}

} // namespace

std::vector<std::span<const std::byte>> splitNalUnits(std::span<const std::byte> data,
                                                      NalUnitSeparator separator) {
    std::vector<std::span<const std::byte>> units;
    if (separator == NalUnitSeparator::Length) {
        ByteReader reader(data);
        uint32_t size = 0;
        std::span<const std::byte> unit;
        while (reader.readU32(size) && reader.readBytes(size, unit))
            if (!unit.empty())
                units.push_back(unit);
        return units;
    }
    // Three- and four-octet start codes are told apart by the zero before them, which is dropped
    // from the previous unit as a trailing zero; so all three start-code separators split alike.
    size_t begin = findStartCode(data, 0);
    while (begin != std::string::npos) {
        const size_t next = findStartCode(data, begin);
        const size_t end = next == std::string::npos ? data.size() : next - 3;
        auto unit = trimTrailingZeros(data.subspan(begin, end - begin));
        if (!unit.empty())
            units.push_back(unit);
        begin = next;
    }
    return units;
}

} // namespace rtc
