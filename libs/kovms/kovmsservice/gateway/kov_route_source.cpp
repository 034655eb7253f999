// Which local address the system would use toward a host, found with a
// connected UDP socket (nothing is sent).
#include "gateway/kov_route_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_util.h"

namespace {

// A socket closed on every path.
class UdpSocket {
public:
    // A failed socket() leaves -1 here rather than throwing, so each user tests fd() before going
    // on.
    explicit UdpSocket(int family) : fd_(socket(family, SOCK_DGRAM, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Connecting a datagram socket sends nothing but makes the system pick a route and a source
// address, which getsockname then reads back. The outputs are written on success alone. An IPv4
// result leaves bytes 0-11 as they were, so a caller that reads the whole buffer has to clear it
// first.
bool kov_local_address_toward(const char* host, unsigned char* address, int* length) {
    if (!host || !host[0]) {
        KOV_DEBUG("RetrieveClientIpByRemoteHost() - invalid remote host: %s.\n", host ? host : "");
        return false;
    }
    if (!address || !length) {
        KOV_ERROR("RetrieveClientIpByRemoteHost() - Invalid parameters.\n");
        return false;
    }

    // The text decides the family. Neither branch resolves names: a host name ends in inet_pton's
    // refusal and false.
    if (kov_is_ipv6_address(host)) {
        UdpSocket sock(AF_INET6);
        if (sock.fd() < 0) {
            KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to create UDP socket: %s\n",
                      kov_get_error_text(errno).c_str());
            return false;
        }
        // The stripped text is a heap copy owned here; it moves into a string at once so that the
        // later returns need not free it.
        char* bare = kov_strip_ipv6_brackets(host);
        std::string text = bare ? bare : "";
        free(bare);
        // inet_pton refuses a prefix length, so "2001:db8::1/64" is cut to "2001:db8::1".
        if (size_t slash = text.find('/'); slash != std::string::npos)
            text.resize(slash);
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        // The port is only recorded as the peer's; no packet goes to it.
        remote.sin6_port = htons(443);
        if (inet_pton(AF_INET6, text.c_str(), &remote.sin6_addr) != 1) {
            KOV_ERROR("RetrieveClientIpByRemoteHost() - remote host %s does not have ipv6 address.\n", host);
            return false;
        }
        // This is where a missing route shows, an ordinary outcome for a caller that is only
        // asking, so it is logged at the dump level and not as an error.
        if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            KOV_DUMP("RetrieveClientIpByRemoteHost() - Failed to associate UDP socket with remote host IPv6 %s: %s\n",
                     host, kov_get_error_text(errno).c_str());
            return false;
        }
        sockaddr_in6 local{};
        socklen_t localLength = sizeof local;
        if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
            KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to retreive source IPv6 from UDP socket %s\n",
                      kov_get_error_text(errno).c_str());
            return false;
        }
        std::memcpy(address, &local.sin6_addr, 16);
        *length = 16;
        char printed[INET6_ADDRSTRLEN] = {};
        if (IN6_IS_ADDR_V4MAPPED(&local.sin6_addr))
            inet_ntop(AF_INET, &local.sin6_addr.s6_addr[12], printed, sizeof printed);
        else
            inet_ntop(AF_INET6, &local.sin6_addr, printed, sizeof printed);
        KOV_DUMP("RetrieveClientIpByRemoteHost() - remote host: %s, client IPv6: %s\n", host, printed);
        return true;
    }

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &remote.sin_addr) != 1) {
        KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to convert remote host %s.\n", host);
        return false;
    }
    KOV_DUMP("RetrieveClientIpByRemoteHost() - RetrieveClientIpByRemoteHost %s\n", host);
    UdpSocket sock(AF_INET);
    if (sock.fd() < 0) {
        KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to create UDP socket: %s\n",
                  kov_get_error_text(errno).c_str());
        return false;
    }
    remote.sin_port = 1;  // as stored, not in network order
    if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        KOV_DUMP("RetrieveClientIpByRemoteHost() - Failed to associate UDP socket with remote host %s, error %s\n",
                 host, kov_get_error_text(errno).c_str());
        return false;
    }
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_addr.s_addr == 0) {
        KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to retreive source IP from UDP socket %s\n",
                  kov_get_error_text(errno).c_str());
        return false;
    }
    // The four bytes go to the end of the buffer, so it must hold 16 bytes for an IPv4 host too.
    std::memcpy(address + 12, &local.sin_addr, 4);
    *length = 4;
    char printed[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, printed, sizeof printed);
    KOV_DUMP("RetrieveClientIpByRemoteHost() - RemoteHost: %s, client IP: %s\n", host, printed);
    return true;
}

// Null gives true without a lookup, but an empty text goes on to kov_local_address_toward, which
// refuses it, and gives false.
bool kov_route_available(const char* host) {
    if (!host) {
        KOV_ERROR("Invalid parameter for IsRouteAvailable\n");
        return true;
    }
    // Needed only as room for the result; the address found is dropped.
    unsigned char address[16] = {};
    int length = 0;
    bool available = kov_local_address_toward(host, address, &length);
    KOV_DEBUG("Route to %s is %savailable.\n", host, available ? "" : "not ");
    return available;
}
