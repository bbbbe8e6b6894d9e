// IPv6 address states from rtnetlink. getifaddrs does not say whether an address is still under
// duplicate-address detection or deprecated, so the host-address walk asks the kernel for the flags.
#pragma once

#include <netinet/in.h>
#include <optional>
#include <vector>

namespace quor::juice {

struct Ipv6AddressFlags {
    unsigned int interfaceIndex = 0;
    in6_addr address{};
    uint32_t flags = 0; // IFA_F_* bits
};

// Every IPv6 address of the host with its flags, or nothing when the kernel could not be asked.
std::optional<std::vector<Ipv6AddressFlags>> readIpv6AddressFlags();

// An address is usable as a host candidate only once it is "preferred": not tentative, deprecated,
// dad-failed or optimistic.
bool ipv6FlagsArePreferred(uint32_t flags);

} // namespace quor::juice
