// Fuzz target: ICE candidate parsing, numeric resolution and rendering.
#include "fuzzcheck.h"
#include "rtc/candidate.h"

#include <cstdint>
#include <stdexcept>

using namespace rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Candidate candidate(text, "0");
        candidate.resolve(Candidate::ResolveMode::Simple);
        (void)candidate.address();
        // What we render must parse again into an equal candidate.
        Candidate again(std::string(candidate), "0");
        again.resolve(Candidate::ResolveMode::Simple);
        if (again.type() != candidate.type() || again.port() != candidate.port() ||
            again.address() != candidate.address())
            failFuzzInvariant(data, size, "round trip");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
