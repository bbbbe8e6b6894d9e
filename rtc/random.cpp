/*
 * Fills buffers from OpenSSL's RAND_bytes and builds fixed-width random integers from those bytes.
 */
#include "rtc/random.h"

#include <climits>
#include <openssl/rand.h>
#include <stdexcept>

namespace rtc {

void randomBytes(std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int length, so larger buffers are filled in pieces of at most
        // INT_MAX octets.
        const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1)
            throw std::runtime_error("random number generator failed");
        done += chunk;
    }
}

namespace {

template <typename T>
T randomValue() {
    T value{};
    // The value's own storage is overwritten as bytes, so every bit of T comes from the generator.
    randomBytes(std::as_writable_bytes(std::span<T, 1>(&value, 1)));
    return value;
}

} // namespace

uint16_t random16() {
    return randomValue<uint16_t>();
}
uint32_t random32() {
    return randomValue<uint32_t>();
}
uint64_t random64() {
    return randomValue<uint64_t>();
}

} // namespace rtc
