// Fuzz target of the STUN parser: no input may crash it, and whatever it accepts must survive a
// re-serialisation and a second parse.
#include "ice/stun.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace quor::ice;
    const auto parsed = parseStun(data, size);
    if (!parsed)
        return 0;
    verifyStunIntegrity(data, size, *parsed, shortTermKey("VOkJxbRl1RmTxUk/WvJxBt"));
    const auto bytes = serializeStun(*parsed, shortTermKey("key"), true);
    const auto again = parseStun(bytes.data(), bytes.size());
    if (!again || again->transactionId != parsed->transactionId || again->method != parsed->method ||
        !verifyStunIntegrity(bytes.data(), bytes.size(), *again, shortTermKey("key")))
        std::abort();
    return 0;
}
