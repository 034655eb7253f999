// Where the device is (internal host detection over IPv4 and IPv6 side by
// side) and which local address the system would use toward a host.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_util.h"

namespace {

// The IPv6 detection's record, on the caller's stack while the thread runs.
struct Ihdv6Record {
    // Borrowed pointers: the service and both texts belong to GetNetworkTypeDS, which may not
    // return before the thread has been joined.
    CKovMSService* service;
    const char* address;
    const char* expectedHost;
    // Written by the thread and read by the caller after the join, so it needs no lock.
    int result;
};

// A socket closed on every path.
class UdpSocket {
public:
    // A failed socket call leaves a negative descriptor, which the user of the object must check;
    // the destructor then closes nothing.
    explicit UdpSocket(int family) : fd_(socket(family, SOCK_DGRAM, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Looks up the name of the configured address and compares it with the expected one, ignoring
// case. Only a match means internal. An address that cannot be parsed or has no name counts as
// external, and unknown is returned for null arguments alone.
int CKovMSService::GetNetworkTypeV6(const char* address, const char* expectedHost) {
    if (!address || !expectedHost) {
        KOV_ERROR("Invalid parameter for GetNetworkTypeV6()\n");
        return KOV_NETWORK_UNKNOWN;
    }
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    socketAddress.sin6_port = htons(80);
    int converted = inet_pton(AF_INET6, address, &socketAddress.sin6_addr);
    KOV_DUMP("inet_pton returns %d\n", converted);
    char name[1025] = {};
    // NI_NAMEREQD makes a missing name an error. Without it the lookup would return the numeric
    // address as text, and a failed lookup would look like a wrong name.
    int error = converted == 1 ? getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress,
                                             name, sizeof name, nullptr, 0, NI_NAMEREQD)
                               : EAI_NONAME;
    if (error != 0) {
        KOV_DEBUG("ipv6 getnameinfo(%s) failed, error %d (%s)\n", address, error, gai_strerror(error));
        return KOV_NETWORK_EXTERNAL;
    }
    bool internal = strcasecmp(name, expectedHost) == 0;
    KOV_DEBUG("Internal host detection for ipv6 is %s network\n", internal ? "internal" : "external");
    return internal ? KOV_NETWORK_INTERNAL : KOV_NETWORK_EXTERNAL;
}

unsigned long CKovMSService::IHDv6Thread(void* parameter) {
    KOV_INFO("Start %s\n", "CKovMSService::IHDv6Thread");
    auto* record = static_cast<Ihdv6Record*>(parameter);
    if (!record || !record->service) {
        KOV_ERROR("msp is NULL\n");
        return 0;
    }
    record->result = record->service->GetNetworkTypeV6(record->address, record->expectedHost);
    return 0;
}

// Runs IPv4 and IPv6 detection side by side when both are configured, and merges the answers. With
// no portal configuration or incomplete IPv6 settings it is IPv4 detection alone; with only IPv6
// settings it is the IPv6 lookup alone, on the calling thread.
int CKovMSService::GetNetworkTypeDS() {
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    if (!cfg) {
        KOV_INFO("No m_portalCfg yet!!\n");
        return GetNetworkType();
    }
    KOV_DEBUG("GetNetworkTypeDS\n");
    // A reference into the configuration, kept alive by the shared pointer above even if the
    // service switches to a new one meanwhile.
    const CKovInternalHostDetection& ihd = cfg->GetInternalHostDetection();
    const CString ipv6 = ihd.GetIpv6Address() ? ihd.GetIpv6Address() : "";
    const CString ipv6Host = ihd.GetIpv6Host() ? ihd.GetIpv6Host() : "";
    if (ipv6.IsEmpty()) {
        KOV_DEBUG("No ipv6 internal host detection.\n");
        return GetNetworkType();
    }
    KOV_DEBUG("IPv6 %s \n", ipv6.c_str());
    if (ipv6Host.IsEmpty()) {
        KOV_ERROR("Failed to get pszExpectedHostNameV6\n");
        return GetNetworkType();
    }
    KOV_DEBUG("host ipv6 %s \n", ipv6Host.c_str());
    if (!ihd.GetIpAddress() || !ihd.GetIpAddress()[0] || !ihd.GetHost() || !ihd.GetHost()[0]) {
        KOV_DEBUG("No ipv4 internal host detection\n");
        return GetNetworkTypeV6(ipv6.c_str(), ipv6Host.c_str());
    }

    Ihdv6Record record{this, ipv6.c_str(), ipv6Host.c_str(), KOV_NETWORK_UNKNOWN};
    kov_thread_handle thread = nullptr;
    if (kov_thread_create(&thread, &CKovMSService::IHDv6Thread, &record) != 0) {
        KOV_ERROR("Failed to start internal host detection ipv6 thread\n");
        return GetNetworkType();
    }
    // IPv4 detection uses this thread while the other one works, so the total time is about that
    // of the slower lookup, not the sum.
    int ipv4Result = GetNetworkType();
    // The record lives on this stack: the thread is always waited for.
    kov_thread_handle handles[] = {thread};
    kov_thread_handle* refs[] = {&handles[0]};
    while (kov_thread_join_multiple_within(1, refs, KOV_THREAD_JOIN_TIMEOUT_MS) != 0)
        KOV_ERROR("Internal host detection ipv6 thread is still running\n");
    kov_thread_close(&handles[0]);
    KOV_DEBUG("Internal host detection ipv6 result %d\n", record.result);
    m_nIPv6NetworkResult = record.result;

    // One internal answer is enough. Otherwise one external answer decides, and unknown is left
    // for when neither side knows: IPv4 unknown with IPv6 external gives external.
    if (ipv4Result == KOV_NETWORK_INTERNAL || record.result == KOV_NETWORK_INTERNAL)
        return KOV_NETWORK_INTERNAL;
    if (ipv4Result != KOV_NETWORK_EXTERNAL && record.result != KOV_NETWORK_EXTERNAL)
        return KOV_NETWORK_UNKNOWN;
    return KOV_NETWORK_EXTERNAL;
}

// Finds the local address the system would use toward a host. Connecting a UDP socket sends
// nothing; it makes the kernel pick a route and a source address, which getsockname then reads.
// The host must be a numeric address, since no name is resolved. The buffer must hold 16 bytes in
// either case.
bool CKovMSService::RetrieveClientIpByRemoteHost(const char* host, unsigned char* address, int* length) {
    if (!host || !host[0]) {
        KOV_DEBUG("RetrieveClientIpByRemoteHost() - invalid remote host: %s.\n", host ? host : "");
        return false;
    }
    if (!address || !length) {
        KOV_ERROR("RetrieveClientIpByRemoteHost() - Invalid parameters.\n");
        return false;
    }

    if (kov_is_ipv6_address(host)) {
        UdpSocket sock(AF_INET6);
        if (sock.fd() < 0) {
            KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to create UDP socket: %s\n",
                      kov_get_error_text(errno).c_str());
            return false;
        }
        char* bare = kov_strip_ipv6_brackets(host);
        std::string text = bare ? bare : "";
        free(bare);
        // Cuts off a prefix length such as /64, which inet_pton would reject.
        if (size_t slash = text.find('/'); slash != std::string::npos)
            text.resize(slash);
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        remote.sin6_port = htons(443);
        if (inet_pton(AF_INET6, text.c_str(), &remote.sin6_addr) != 1) {
            KOV_ERROR("RetrieveClientIpByRemoteHost() - remote host %s does not have ipv6 address.\n", host);
            return false;
        }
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
        // IPv6 fills all 16 bytes. A mapped IPv4 address is also returned in this form; only the
        // log below prints it as IPv4.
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
    // An all-zero source means that no local address was chosen, so it counts as a failure even
    // though the call succeeded.
    if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_addr.s_addr == 0) {
        KOV_ERROR("RetrieveClientIpByRemoteHost() - Failed to retreive source IP from UDP socket %s\n",
                  kov_get_error_text(errno).c_str());
        return false;
    }
    // The four IPv4 bytes go to the end of the buffer, at offsets 12 to 15, although the length is
    // reported as 4. Callers must read them from there; the first 12 bytes are left as they were.
    std::memcpy(address + 12, &local.sin_addr, 4);
    *length = 4;
    char printed[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, printed, sizeof printed);
    KOV_DUMP("RetrieveClientIpByRemoteHost() - RemoteHost: %s, client IP: %s\n", host, printed);
    return true;
}

// Treats a usable source address as proof of a route. It does not show that the host answers, as
// nothing is sent to it. A host name gives false, because the lookup takes numeric addresses only.
bool CKovMSService::IsRouteAvailable(const char* host) {
    if (!host) {
        KOV_ERROR("Invalid parameter for IsRouteAvailable\n");
        return true;
    }
    unsigned char address[16] = {};
    int length = 0;
    bool available = RetrieveClientIpByRemoteHost(host, address, &length);
    KOV_DEBUG("Route to %s is %savailable.\n", host, available ? "" : "not ");
    return available;
}
