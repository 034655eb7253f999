// The device's own source address: the address the system would send from
// toward an outside destination, read from a UDP socket connected to it.
// Connecting a UDP socket sends nothing.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel/CControlManager.h"
#include "kov_log.h"

namespace {

// Destinations for the route lookup (documentation ranges: only the route
// toward them matters, and no datagram is ever sent).
constexpr char kProbeIPv4[] = "198.51.100.1";
constexpr char kProbeIPv6[] = "2001:db8::1";
constexpr uint16_t kProbePort = 443;

// Owns the descriptor, so each return path of GetLocalAddress closes it; a negative value means
// there is nothing to close.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

// One call looks up one family: when both outputs are given, IPv4 is chosen and ipv6 is left
// untouched. Connecting makes the system pick a route and bind a source address, which getsockname
// then reads back.
int CControlManager::GetLocalAddress(uint32_t* ipv4, unsigned char* ipv6) {
    if (!ipv4 && !ipv6)
        return -1;
    const int family = ipv4 ? AF_INET : AF_INET6;
    Socket s{socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return -2;
    // Zeroed storage big enough for either family; length records how much of it the chosen family
    // uses.
    sockaddr_storage remote{};
    socklen_t length;
    if (ipv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&remote);
        in->sin_family = AF_INET;
        in->sin_port = htons(kProbePort);
        inet_pton(AF_INET, kProbeIPv4, &in->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        KOV_DEBUG("Local IPv6 address toward %s\n", kProbeIPv6);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&remote);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(kProbePort);
        inet_pton(AF_INET6, kProbeIPv6, &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // getsockname runs only after a successful connect, so errno belongs to whichever call failed.
    // A device with no route for this family typically ends here.
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&remote), length) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        KOV_DEBUG("Cannot get local ipv%s: %s\n", ipv4 ? "4" : "6", strerror(errno));
        return -3;
    }
    if (ipv4) {
        *ipv4 = reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr;
        KOV_DEBUG("GetLocalAddress p4 %x\n", ntohl(*ipv4));
        return 0;
    }
    std::memcpy(ipv6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
    uint16_t groups[8];
    // Joins byte pairs, high byte first, for the log only: 0x20 and 0x01 become 0x2001.
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(ipv6[2 * i] << 8 | ipv6[2 * i + 1]);
    KOV_DEBUG("GetLocalAddress p6 %x.%x.%x.%x.%x.%x.%x.%x\n", groups[0], groups[1], groups[2], groups[3], groups[4],
              groups[5], groups[6], groups[7]);
    return 0;
}

// Each family gets its own lookup, so a failure in one neither stops the other nor changes its own
// output text.
int CControlManager::GetLocalAddress(CString* ipv4, CString* ipv6) {
    if (!ipv4 && !ipv6)
        return -1;
    bool found = false;
    char text[INET6_ADDRSTRLEN] = {};
    uint32_t address4 = 0;
    if (ipv4 && GetLocalAddress(&address4, nullptr) == 0 && inet_ntop(AF_INET, &address4, text, sizeof text)) {
        *ipv4 = text;
        found = true;
    }
    unsigned char address6[16] = {};
    if (ipv6 && GetLocalAddress(nullptr, address6) == 0 && inet_ntop(AF_INET6, address6, text, sizeof text)) {
        *ipv6 = text;
        found = true;
    }
    return found ? 1 : 0;
}
