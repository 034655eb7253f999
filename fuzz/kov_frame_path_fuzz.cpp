// Feeds arbitrary bytes to the frame path as a frame from the adapter and
// as a packet from the tunnel: the checks, the local answers (ARP, IPv6
// neighbour advertisements, DHCP) and the inspection of tunnel packets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_frame_path.h"
#include "kov_log.h"

namespace {

class Tunnel : public CKovMSVpn {
public:
    Tunnel() : CKovMSVpn(nullptr) {}
    int SetConfig_priv(CClientConfig*) override { return 0; }
};

// Video-redirect exclusion on, a domain rule that matches every name: the
// inspection of tunnel packets runs all the way.
struct Inspecting : CKovSplitDnsManagerEnv {
    using CKovSplitDnsManagerEnv::CKovSplitDnsManagerEnv;
    bool ExcludeVideo() override { return true; }
    bool SplitTunnelEnabled() override { return true; }
    uint32_t IncludeDomainCount() override { return 1; }
    int SPNameMatch(const char*, int* type, uint16_t* ports, uint32_t* count, int*, int*) override {
        *type = KOV_SP_LIST_INCLUDE;
        ports[0] = 0;
        *count = 1;
        return 0;
    }
};

Tunnel* make_tunnel() {
    g_controlManager = new CControlManager();
    static CClientConfig config(nullptr, nullptr);
    config.m_strTunnelIPv4 = "10.99.0.2";
    config.m_strTunnelIPv6 = "fd99::2";
    config.m_strRemoteHost = "192.0.2.10";
    config.m_strNetmask = "255.255.255.0";
    config.m_dns = {"10.99.0.53"};
    Tunnel* tunnel = new Tunnel();
    if (tunnel->Init("gw.example", "user", &config) != 0)
        __builtin_trap();
    kov_frame_prepare_arp_reply(tunnel->m_frames);
    tunnel->m_frames.dnsEnv = std::make_unique<Inspecting>(tunnel);
    return tunnel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kov_debug_level = 0;  // logging would only slow the run
    static Tunnel* tunnel = make_tunnel();
    std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(frame.get(), data, size);
    const uint32_t length = static_cast<uint32_t>(size);
    uint8_t reply[1500];
    uint32_t replyLength = 0, ipLength = 0;
    uint16_t etherType = 0;
    const uint8_t* ip = nullptr;
    bool ipv6 = false;
    int dns = 0;
    const int result = CheckDriverData(tunnel, &dns, frame.get(), length, reply, sizeof reply, &replyLength, &etherType,
                                       &ip, &ipLength, &ipv6);
    if (replyLength > sizeof reply || (result == 0 && (ip < frame.get() || ip + ipLength > frame.get() + size)))
        __builtin_trap();
    for (uint16_t type : {uint16_t(KOV_ETHERTYPE_IPV4), uint16_t(KOV_ETHERTYPE_IPV6)}) {
        bool valid = false;
        IsDnsTraffic(frame.get(), length, type, &valid);
        ProcDataToDriver(tunnel, frame.get(), length, type, valid);
    }
    return 0;
}
