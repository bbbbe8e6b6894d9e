/*
 * Converts between character strings and byte vectors one octet per character, with no encoding
 * applied. Embedded zero characters are kept in both directions.
 */
#include "rtc/common.h"

#include <algorithm>

namespace rtc {

binary toBinary(std::string_view text) {
    binary out(text.size());
    std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
    return out;
}

std::string toString(const binary& data) {
    std::string out(data.size(), '\0');
    std::transform(data.begin(), data.end(), out.begin(), [](std::byte b) { return static_cast<char>(b); });
    return out;
}

} // namespace rtc
