// Where the device is: internal host detection over IPv4 (the platform's)
// and IPv6 side by side.
#include "gateway/kov_internal_host_detection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>

#include "gateway/kov_discovery_pass.h"
#include "kov_network_kind.h"
#include "kov_log.h"
#include "kov_thread.h"
#include "config/CKovPortalCfg.h"

namespace {

// The IPv6 detection's record, on the caller's stack while the thread runs.
struct Ihdv6Record {
    // Both texts are borrowed, so the caller's strings must outlive the thread as well as the
    // record.
    const char* address;
    const char* expectedHost;
    // Written by the thread and read by the caller only after the join, which is why it needs no
    // lock.
    int result;
};

unsigned long ihdv6_thread(void* parameter) {
    KOV_INFO("Start %s\n", "CKovMSService::IHDv6Thread");
    auto* record = static_cast<Ihdv6Record*>(parameter);
    if (!record) {
        KOV_ERROR("msp is NULL\n");
        return 0;
    }
    // The verdict travels in the record; the thread's own return value is 0 either way.
    record->result = kov_network_type_by_ipv6_name(record->address, record->expectedHost);
    return 0;
}

}  // namespace

int kov_network_type_by_ipv6_name(const char* address, const char* expectedHost) {
    if (!address || !expectedHost) {
        KOV_ERROR("Invalid parameter for GetNetworkTypeV6()\n");
        return KOV_NETWORK_UNKNOWN;
    }
    sockaddr_in6 socketAddress{};
    socketAddress.sin6_family = AF_INET6;
    // The port only completes the address: no service name is asked for below, and nothing
    // connects to it.
    socketAddress.sin6_port = htons(80);
    int converted = inet_pton(AF_INET6, address, &socketAddress.sin6_addr);
    KOV_DUMP("inet_pton returns %d\n", converted);
    char name[1025] = {};
    // NI_NAMEREQD makes an address without a reverse name fail; otherwise getnameinfo would return
    // the numeric address as if it were a name. Text that is not an IPv6 address skips the lookup
    // and takes the same failure path, so it counts as external.
    int error = converted == 1 ? getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress,
                                             name, sizeof name, nullptr, 0, NI_NAMEREQD)
                               : EAI_NONAME;
    if (error != 0) {
        KOV_DEBUG("ipv6 getnameinfo(%s) failed, error %d (%s)\n", address, error, gai_strerror(error));
        return KOV_NETWORK_EXTERNAL;
    }
    // Case is ignored, as in DNS, but the whole name must match: "HOST.example.com" equals
    // "host.example.com", while "host" alone does not.
    bool internal = strcasecmp(name, expectedHost) == 0;
    KOV_DEBUG("Internal host detection for ipv6 is %s network\n", internal ? "internal" : "external");
    return internal ? KOV_NETWORK_INTERNAL : KOV_NETWORK_EXTERNAL;
}

// Runs the IPv4 detection alone when there is no configuration or the IPv6 address or host is
// empty, the IPv6 one alone when the IPv4 pair is incomplete, and both at once when all four
// values are set. Only this last path stores an IPv6 verdict in location_.
int KovDiscoveryPass::DetectNetworkType() {
    // Holding the shared pointer keeps the configuration alive while ihd refers into it.
    std::shared_ptr<CKovPortalCfg> cfg = portal_.Config();
    if (!cfg) {
        KOV_INFO("No m_portalCfg yet!!\n");
        return host_.DetectNetworkTypeIPv4();
    }
    KOV_DEBUG("GetNetworkTypeDS\n");
    const CKovInternalHostDetection& ihd = cfg->GetInternalHostDetection();
    // A null value becomes empty text, so one IsEmpty test covers both cases.
    const CString ipv6 = ihd.GetIpv6Address() ? ihd.GetIpv6Address() : "";
    const CString ipv6Host = ihd.GetIpv6Host() ? ihd.GetIpv6Host() : "";
    if (ipv6.IsEmpty()) {
        KOV_DEBUG("No ipv6 internal host detection.\n");
        return host_.DetectNetworkTypeIPv4();
    }
    KOV_DEBUG("IPv6 %s \n", ipv6.c_str());
    if (ipv6Host.IsEmpty()) {
        KOV_ERROR("Failed to get pszExpectedHostNameV6\n");
        return host_.DetectNetworkTypeIPv4();
    }
    KOV_DEBUG("host ipv6 %s \n", ipv6Host.c_str());
    if (!ihd.GetIpAddress() || !ihd.GetIpAddress()[0] || !ihd.GetHost() || !ihd.GetHost()[0]) {
        KOV_DEBUG("No ipv4 internal host detection\n");
        return kov_network_type_by_ipv6_name(ipv6.c_str(), ipv6Host.c_str());
    }

    Ihdv6Record record{ipv6.c_str(), ipv6Host.c_str(), KOV_NETWORK_UNKNOWN};
    kov_thread_handle thread = nullptr;
    if (kov_thread_create(&thread, &ihdv6_thread, &record) != 0) {
        KOV_ERROR("Failed to start internal host detection ipv6 thread\n");
        return host_.DetectNetworkTypeIPv4();
    }
    // Runs on the calling thread while the other does its reverse lookup, so a slow lookup
    // overlaps with this work instead of adding to it.
    int ipv4Result = host_.DetectNetworkTypeIPv4();
    // The record lives on this stack: the thread is always waited for.
    kov_thread_handle handles[] = {thread};
    kov_thread_handle* refs[] = {&handles[0]};
    // A time-out only logs and waits again, so this call lasts as long as the slower detection.
    while (kov_thread_join_multiple_within(1, refs, KOV_THREAD_JOIN_TIMEOUT_MS) != 0)
        KOV_ERROR("Internal host detection ipv6 thread is still running\n");
    kov_thread_close(&handles[0]);
    KOV_DEBUG("Internal host detection ipv6 result %d\n", record.result);
    location_.SetIpv6Verdict(record.result);

    // One internal verdict is enough, whatever the other says.
    if (ipv4Result == KOV_NETWORK_INTERNAL || record.result == KOV_NETWORK_INTERNAL)
        return KOV_NETWORK_INTERNAL;
    // Unknown needs both sides to be undecided: an unknown IPv4 result with an external IPv6 one
    // gives external.
    if (ipv4Result != KOV_NETWORK_EXTERNAL && record.result != KOV_NETWORK_EXTERNAL)
        return KOV_NETWORK_UNKNOWN;
    return KOV_NETWORK_EXTERNAL;
}
