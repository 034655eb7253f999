#pragma once
// The tunnel's frame path for a driver that exchanges Ethernet frames with
// the virtual adapter: frames from the adapter are answered locally (ARP,
// IPv6 neighbour solicitations, DHCP) or sent through the tunnel in order;
// packets from the tunnel are inspected (DNS answers, video-redirect
// flows), given an Ethernet header and delivered in order. On this platform
// the VPN framework's channel carries the packets instead, so the path is
// built and tested but carries nothing.
#include <atomic>
#include <cstdint>
#include <memory>

#include "CZorDrvCtrl.h"
#include "tunnel/kov_dhcp_server.h"
#include "tunnel/kov_dns.h"
#include "kov_list.h"

class CKovMSVpn;
class CClientConfig;

namespace kovplatform {
class Thread;
}

enum : uint16_t {
    KOV_ETHERTYPE_IPV4 = 0x0800,
    KOV_ETHERTYPE_ARP = 0x0806,
    KOV_ETHERTYPE_IPV6 = 0x86DD,
    KOV_ETHERTYPE_LLDP = 0x88CC,
};

enum : uint32_t {
    KOV_ETHER_HEADER = 14,
    KOV_FRAME_QUEUE_LIMIT = 4096,
    KOV_FRAME_FREE_LIMIT = 256,
    KOV_FRAME_RECV_BUFFER = 2034,
    KOV_ARP_REPLY_LENGTH = 28,
    KOV_NA_LENGTH = 72,
};

// What the driver registration gives: the driver's context, its
// put-packet function (null when not registered), the adapter's MAC.
struct KovDriverRegistration {
    uint32_t size = 32;
    uint64_t context = 0;
    ZorPutPacketFunction putPacket = nullptr;
    uint8_t mac[6] = {};
};

// The frame path's part of a tunnel.
struct KovFramePath {
    KovFramePath();
    ~KovFramePath();
    KovFramePath(const KovFramePath&) = delete;
    KovFramePath& operator=(const KovFramePath&) = delete;

    // Makes the four queues; 0, or -1 after a log line.
    int MakeQueues();
    // The gateway MAC: the adapter's with its last byte plus one.
    void GatewayMac(uint8_t out[6]) const;

    KovDriverRegistration registration;
    std::unique_ptr<CKovSafeList> m_free_buf, m_pak_from_driver, m_free_buf_tunnel, m_pak_from_tunnel;
    uint8_t arpReply[200] = {};
    uint32_t arpReplyLength = 0;
    std::unique_ptr<CKovDhcpServer> dhcp;
    CKovDnsRequest dnsRequest;
    CKovDnsResponse dnsResponse;
    // The split-DNS world the parsers consult; the control manager's when
    // not set.
    std::unique_ptr<IKovSplitDnsEnv> dnsEnv;
    std::unique_ptr<kovplatform::Thread> drvThread, tunnelThread;
    std::atomic<uint64_t> sendErrors{0};
};

// Tunnel set-up (from Init): the queues and the DHCP server for the
// configuration's address, mask, DNS and WINS servers. 0 or -1.
int kov_frame_path_init(CKovMSVpn* vpn, CClientConfig* config);
// Registers the tunnel's receive callback with the driver-control object
// (when there is one) and prepares the ARP reply template.
void ZorRegister(CKovMSVpn* vpn);
// The ARP reply template for the registered adapter MAC.
void kov_frame_prepare_arp_reply(KovFramePath& frames);
// Takes the registration back.
void kov_frame_path_unregister(CKovMSVpn* vpn);

// The driver's receive callback: 0 queued, -1 dropped.
int RecvFromDriver(CKovMSVpn* vpn, const uint8_t* frame, uint32_t length);
// Thread bodies (argument: the tunnel), and their start and stop (a stop
// waits up to 15 seconds).
unsigned long ProcDrv(void* vpn);
unsigned long ProcTunnel(void* vpn);
bool StartProcDrv(CKovMSVpn* vpn);
bool StartProcTunnel(CKovMSVpn* vpn);
void StopProcDrv(CKovMSVpn* vpn);
void StopProcTunnel(CKovMSVpn* vpn);
// Sends the queued frames from the adapter: 0, or -1 when the driver or the
// socket failed.
int ProcDriverData(CKovMSVpn* vpn);
// 1 handled here (*replyLength 0: no reply), 0 send through the tunnel (the
// IP packet in *ip), -2 discard quietly, -1 malformed. The reply buffer
// holds replyCapacity bytes (a DHCP answer needs 328).
int CheckDriverData(CKovMSVpn* vpn, int* dns, const uint8_t* frame, uint32_t length, uint8_t* reply,
                    uint32_t replyCapacity, uint32_t* replyLength, uint16_t* replyEtherType, const uint8_t** ip,
                    uint32_t* ipLength, bool* ipv6);
// Delivers a payload that has 14 bytes of room in front: 0, or -1 when the
// driver refused it.
int SendDataToDriver(CKovMSVpn* vpn, uint8_t* payload, uint32_t length, uint16_t etherType);
// Queues a packet for the adapter: 0 queued or dropped at the limit, -1
// when no buffer could be made.
int SendDataToDriverQueue(CKovMSVpn* vpn, const uint8_t* packet, uint32_t length, uint16_t etherType);
// Delivers the queued packets: 0, or -1 when the driver refused any.
int ProcTunnelData(CKovMSVpn* vpn);
// Reads one tunnel packet from the socket: 1 processed, 0 nothing (or a
// command needing nothing more), -1 failure, -2 socket closed, -4 gateway
// logout, or the negative result of Recv.
int RecvFromSocket(CKovMSVpn* vpn, uint64_t* lastKeepAliveAnswer, uint64_t* lastReceive);
// Whether the packet is UDP from port 53; *headerValid when its IP header
// checked out.
bool IsDnsTraffic(const uint8_t* ip, uint32_t length, uint16_t etherType, bool* headerValid);
// Inspects a packet from the tunnel for the split-tunnel tables: 0, or -1
// for a malformed header.
int ProcDataToDriver(CKovMSVpn* vpn, const uint8_t* ip, uint32_t length, uint16_t etherType, bool headerValid);
// 0 for a sound IPv4 header within length bytes, else -1.
int kov_iph_sanity(const uint8_t* ip, uint32_t length);
// The tunnel-info exchange after an ESP connect: 1 when a response was
// received and applied, else 0.
int HandleNLB(CKovMSVpn* vpn);
// Applies a tunnel-info response (the control manager's tunnel-info
// handling); 0 or -1.
int kov_frame_apply_tunnel_response(CKovMSVpn* vpn, const uint8_t* response, uint32_t length);
