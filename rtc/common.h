// Basic types shared by every layer of the WebRTC library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

using std::byte;

// Raw octets as they travel on the wire.
using binary = std::vector<std::byte>;
using binary_ptr = std::shared_ptr<binary>;

// A callback taking the given arguments; an empty std::function means "not set".
template <typename... Args>
using callback = std::function<void(Args...)>;

// Converts between a view of characters and octets (for text payloads and test data).
binary toBinary(std::string_view text);
std::string toString(const binary& data);

} // namespace rtc
