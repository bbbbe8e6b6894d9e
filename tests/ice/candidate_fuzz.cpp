// Fuzz target of the candidate attribute parser (remote candidates come from the signalling peer): no
// input may crash it, and whatever it accepts must print and parse back to the same candidate.
#include "ice/candidate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using quor::ice::Candidate;
    const auto parsed = Candidate::fromSdp(std::string(reinterpret_cast<const char*>(data), size));
    if (!parsed)
        return 0;
    const auto again = Candidate::fromSdp(parsed->toSdp());
    if (!again || again->type != parsed->type || again->priority != parsed->priority ||
        again->hostname != parsed->hostname || again->hostnamePort != parsed->hostnamePort)
        std::abort();
    return 0;
}
