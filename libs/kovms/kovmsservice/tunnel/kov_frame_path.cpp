// The frame path's set-up: queues, the DHCP server, the driver
// registration and the ARP reply template.
#include "tunnel/kov_frame_path.h"

#include <arpa/inet.h>

#include <cstring>

#include "tunnel/CClientConfig.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"
#include "kovplatform/thread.h"

namespace {

// The context is the tunnel pointer given in ZorRegister, so the tunnel must outlive its
// registration.
int receive_trampoline(void* context, const unsigned char* frame, uint32_t length) {
    return RecvFromDriver(static_cast<CKovMSVpn*>(context), frame, length);
}

// An IPv4 address text to host order; 0 when it is none.
uint32_t host_ipv4(const CString& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 ? ntohl(address.s_addr) : 0;
}

}  // namespace

// Needs registration.mac to be filled in first. The two IPv4 addresses stay zero until check_arp
// fills them in for each request, and check_arp refuses to answer while arpReplyLength has not
// been set here.
void kov_frame_prepare_arp_reply(KovFramePath& frames) {
    uint8_t* arp = frames.arpReply;
    std::memset(arp, 0, sizeof frames.arpReply);
    kov_put16(arp, 1);
    kov_put16(arp + 2, KOV_ETHERTYPE_IPV4);
    arp[4] = 6;
    arp[5] = 4;
    kov_put16(arp + 6, 2);
    frames.GatewayMac(arp + 8);
    std::memcpy(arp + 18, frames.registration.mac, 6);
    frames.arpReplyLength = KOV_ARP_REPLY_LENGTH;
}

KovFramePath::KovFramePath() = default;
KovFramePath::~KovFramePath() = default;

// Stops at the first failure and leaves the queues already made in place. m_free_buf comes before
// m_pak_from_driver, so RecvFromDriver can test the second and rely on the first.
int KovFramePath::MakeQueues() {
    struct {
        std::unique_ptr<CKovSafeList>* list;
        const char* name;
    } const lists[] = {{&m_free_buf, "m_free_buf"},
                       {&m_pak_from_driver, "m_pak_from_driver"},
                       {&m_free_buf_tunnel, "m_free_buf_tunnel"},
                       {&m_pak_from_tunnel, "m_pak_from_tunnel"}};
    for (const auto& entry : lists) {
        try {
            entry.list->reset(new CKovSafeList());
        } catch (...) {
            KOV_ERROR("%s = new CKovSafeList() assertion failed with error %d!\n", entry.name, errno);
            return -1;
        }
    }
    return 0;
}

void KovFramePath::GatewayMac(uint8_t out[6]) const {
    std::memcpy(out, registration.mac, 6);
    // Only the last byte changes, without a carry: 0xff becomes 0x00.
    out[5] = static_cast<uint8_t>(out[5] + 1);
}

int kov_frame_path_init(CKovMSVpn* vpn, CClientConfig* config) {
    KovFramePath& frames = vpn->m_frames;
    if (frames.MakeQueues() != 0)
        return -1;
    if (!frames.dnsEnv)
        frames.dnsEnv = std::make_unique<CKovSplitDnsManagerEnv>(vpn);
    KOV_DEBUG("STATIC IP, use dhcp to assign ip\n");
    const uint8_t* remote = vpn->m_remoteHostAddress;
    static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A gateway address that is not IPv4-mapped has no IPv4 form, so the DHCP server gets 0 for
    // it.
    const uint32_t server = std::memcmp(remote, mappedPrefix, 12) == 0 ? kov_get32(remote + 12) : 0;
    // The constructor is given its addresses in host order, while AddDNS and AddWINS below are
    // given network order.
    frames.dhcp = std::make_unique<CKovDhcpServer>(ntohl(vpn->m_clientIPv4), host_ipv4(config->m_strNetmask), server);
    for (const CString& dns : config->m_dns)
        if (const uint32_t address = host_ipv4(dns))
            frames.dhcp->AddDNS(htonl(address));
    for (const CString& wins : config->m_wins)
        if (const uint32_t address = host_ipv4(wins))
            frames.dhcp->AddWINS(htonl(address));
    return 0;
}

void ZorRegister(CKovMSVpn* vpn) {
    KovFramePath& frames = vpn->m_frames;
    // Starting from an empty registration means that a failed or absent driver leaves putPacket
    // null, and the send functions then report failure.
    frames.registration = KovDriverRegistration{};
    if (g_zorDrvCtrl) {
        ZorRegisterIn in{24, 0, vpn, &receive_trampoline};
        ZorRegisterOut out{};
        out.size = 32;
        if (CZorDrvCtrl::Register(&in, &out) == 0) {
            frames.registration.context = out.driverContext;
            frames.registration.putPacket = out.putPacket;
            std::memcpy(frames.registration.mac, out.mac, 6);
        }
        KOV_DEBUG("Register ends.\n");
    }
    KOV_DEBUG("ZorRegister done\n");
    // Runs last because the template copies the MAC just received.
    kov_frame_prepare_arp_reply(frames);
}

void kov_frame_path_unregister(CKovMSVpn* vpn) {
    KovFramePath& frames = vpn->m_frames;
    // putPacket doubles as the registered mark, so a second call does nothing.
    if (!frames.registration.putPacket)
        return;
    CZorDrvCtrl::Unregister(vpn);
    KOV_DEBUG("Unregister ends.\n");
    frames.registration.putPacket = nullptr;
}
