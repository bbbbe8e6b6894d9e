/*
 * Asks the kernel over a route netlink socket for a dump of its IPv6 addresses and turns each
 * reply message into an Ipv6AddressFlags entry. readIpv6AddressFlags sends one RTM_GETADDR dump
 * request, then reads datagrams and walks the messages in each until the kernel ends the dump with
 * NLMSG_DONE. parseAddressMessage fills one entry from a message header and its attributes. The
 * socket sits in a small wrapper whose destructor closes it on every return path.
 */
#include "quor-libjuice/ifaddr_flags.h"

#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::juice {
namespace {

// Owns one route-netlink descriptor; copying is deleted so only one object ever closes it.
class NetlinkSocket {
public:
    // A failed socket() leaves m_fd negative, which the destructor skips and callers detect
    // through fd().
    NetlinkSocket()
        : m_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (m_fd >= 0)
            close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Adds an entry only for an AF_INET6 message carrying an IFA_ADDRESS of exactly 16 bytes; an
// IFA_FLAGS attribute of 4 bytes replaces the header flags, and other attributes are ignored.
void parseAddressMessage(const nlmsghdr* header, std::vector<Ipv6AddressFlags>& out) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (ifa->ifa_family != AF_INET6)
        return;
    Ipv6AddressFlags entry;
    entry.interfaceIndex = ifa->ifa_index;
    entry.flags = ifa->ifa_flags;
    bool haveAddress = false;
    // IFA_PAYLOAD counts the attribute bytes after ifaddrmsg; RTA_NEXT shrinks length so RTA_OK
    // stops at the end of this message.
    int length = static_cast<int>(IFA_PAYLOAD(header));
    for (const rtattr* attr = IFA_RTA(ifa); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type == IFA_ADDRESS && RTA_PAYLOAD(attr) == sizeof(in6_addr)) {
            std::memcpy(&entry.address, RTA_DATA(attr), sizeof(in6_addr));
            haveAddress = true;
        } else if (attr->rta_type == IFA_FLAGS && RTA_PAYLOAD(attr) == sizeof(uint32_t)) {
            // The 8-bit field in the header cannot hold the newer flags; this attribute can.
            std::memcpy(&entry.flags, RTA_DATA(attr), sizeof(uint32_t));
        }
    }
    if (haveAddress)
        out.push_back(entry);
}

} // namespace

bool ipv6FlagsArePreferred(uint32_t flags) {
    return (flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED | IFA_F_OPTIMISTIC)) == 0;
}

std::optional<std::vector<Ipv6AddressFlags>> readIpv6AddressFlags() {
    NetlinkSocket sock;
    if (sock.fd() < 0)
        return std::nullopt;

    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for all addresses instead of one, and the family set below limits the dump
    // to IPv6.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET6;
    // A zeroed sockaddr_nl has pid 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0)
        return std::nullopt;

    std::vector<Ipv6AddressFlags> result;
    // Aligned for the nlmsghdr casts; one recv may carry several messages and a dump may span
    // several recv calls.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t received = recv(sock.fd(), buffer, sizeof(buffer), 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        int length = static_cast<int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // NLMSG_DONE ends the whole dump, not just this datagram, so the result is complete
            // here.
            if (header->nlmsg_type == NLMSG_DONE)
                return result;
            if (header->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            if (header->nlmsg_type == RTM_NEWADDR)
                parseAddressMessage(header, result);
        }
        // An empty read also ends the dump with what was gathered so far.
        if (received == 0)
            return result;
    }
}

} // namespace quor::juice
