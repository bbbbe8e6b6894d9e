// Fuzz target: session description parsing, generation and answering.
#include "fuzzcheck.h"
#include "rtc/description.h"

#include <cstdint>

using namespace rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<Description> description;
    try {
        description.emplace(text, "offer");
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::string generated = description->generateSdp();
    try {
        // What we write must read back, and read back to the same text.
        if (Description(generated, "offer").generateSdp() != generated)
            failFuzzInvariant(data, size, "round trip");
        (void)description->createAnswer().generateSdp();
    } catch (const std::invalid_argument&) {
        failFuzzInvariant(data, size, "round trip");
    }
    for (auto candidate : description->candidates())
        candidate.resolve(Candidate::ResolveMode::Simple);
    return 0;
}
