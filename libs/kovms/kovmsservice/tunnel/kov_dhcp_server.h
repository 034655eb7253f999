#pragma once
// The DHCP server of the virtual adapter (RFC 2131, options RFC 2132): it
// offers the one address the gateway assigned, with its mask, DNS and WINS
// servers. Replies are whole IPv4/UDP packets built into the caller's
// buffer; every byte written is checked against the buffer's size.
#include <cstdint>

enum : uint8_t {
    KOV_DHCP_DISCOVER = 1,
    KOV_DHCP_OFFER = 2,
    KOV_DHCP_REQUEST = 3,
    KOV_DHCP_DECLINE = 4,
    KOV_DHCP_ACK = 5,
    KOV_DHCP_NAK = 6,
    KOV_DHCP_RELEASE = 7,
    KOV_DHCP_INFORM = 8,
};

enum : uint8_t {
    KOV_DHCP_OPTION_PAD = 0,
    KOV_DHCP_OPTION_SUBNET_MASK = 1,
    KOV_DHCP_OPTION_ROUTER = 3,
    KOV_DHCP_OPTION_DNS = 6,
    KOV_DHCP_OPTION_WINS = 44,
    KOV_DHCP_OPTION_REQUESTED_IP = 50,
    KOV_DHCP_OPTION_LEASE_TIME = 51,
    KOV_DHCP_OPTION_MESSAGE_TYPE = 53,
    KOV_DHCP_OPTION_SERVER_ID = 54,
    KOV_DHCP_OPTION_END = 255,
};

enum : uint32_t {
    KOV_DHCP_FIXED_LENGTH = 236,    // the fixed header, up to the cookie
    KOV_DHCP_OPTIONS_OFFSET = 240,  // behind the magic cookie
    KOV_DHCP_MIN_REPLY = 300,
    KOV_DHCP_LEASE_TIME = 518400,   // six days
};

enum kov_dhcp_option_kind : uint8_t {
    KOV_DHCP_KIND_NO_LENGTH,
    KOV_DHCP_KIND_INTEGER,
    KOV_DHCP_KIND_DATA,
    KOV_DHCP_KIND_UNKNOWN,
};

// One parsed option: integers as their value, data options as a pointer
// into the message.
struct kov_dhcp_option {
    uint8_t kind;
    uint8_t length;
    uint8_t present;
    uint64_t value;
    const uint8_t* data;
};

struct kov_dhcp_options {
    kov_dhcp_option option[256];
};

kov_dhcp_option_kind kov_dhcp_option_kind_of(uint8_t code);
// 0 when the message is a BOOTP message with the DHCP cookie, else -1.
int kov_dhcp_packet_sanity_check(const uint8_t* message, uint32_t length);
// Parses the options area into the (cleared) table: 0 or -1.
int kov_dhcp_parse_options(const uint8_t* area, uint32_t length, kov_dhcp_options* out);
// Sanity check, options, and a message type: 0 or -1.
int kov_dhcp_parse_packet(const uint8_t* message, uint32_t length, kov_dhcp_options* out);

// Reply building. Each takes the message area and its size and writes only
// inside it. The reply header: BOOTP reply fields from the request, the
// cookie and option 53; 243, or -1.
int kov_dhcp_fill_reply_msg(const uint8_t* request, uint8_t* message, uint32_t space, uint8_t type);
// Appends code, length and value at *used: 0, or -1 when it does not fit.
int kov_dhcp_append_option(uint8_t* message, uint32_t space, uint32_t* used, uint8_t code, const void* value,
                           uint8_t length);
// Appends the addresses up to the first 0 (none: nothing): 0 or -1.
int kov_dhcp_append_ip_array(uint8_t* message, uint32_t space, uint32_t* used, uint8_t code, const uint32_t* addresses,
                             uint32_t count);
// Pads with zeros to 300 bytes: 0, or -1 when the space ends first.
int kov_check_packet_length(uint8_t* message, uint32_t space, uint32_t* used);

class CKovDhcp {
public:
    virtual ~CKovDhcp() = default;
    // Answers one DHCP message: the reply (IPv4, UDP, DHCP) in reply, its
    // length in *replyLength (0: no answer is due). 0, or -1.
    virtual int HandlePacket(const uint8_t* message, uint32_t length, const uint8_t* requestIp,
                             const uint8_t* requestUdp, uint8_t* reply, uint32_t capacity, uint32_t* replyLength) = 0;
};

class CKovDhcpServer : public CKovDhcp {
public:
    // Addresses in host byte order.
    CKovDhcpServer(uint32_t clientIp, uint32_t subnetMask, uint32_t serverId)
        : m_serverId(serverId), m_clientIp(clientIp), m_subnetMask(subnetMask) {}

    int HandlePacket(const uint8_t* message, uint32_t length, const uint8_t* requestIp, const uint8_t* requestUdp,
                     uint8_t* reply, uint32_t capacity, uint32_t* replyLength) override;
    // A DNS or WINS server (network byte order) into the first free of four
    // slots; -1 when all are used.
    int AddDNS(uint32_t address);
    int AddWINS(uint32_t address);

    uint32_t m_serverId;
    uint32_t m_clientIp;
    uint32_t m_subnetMask;
    uint32_t m_router = 0;
    uint8_t m_clientMac[6] = {};
    uint32_t m_leaseTime = KOV_DHCP_LEASE_TIME;
    uint32_t m_dns[4] = {};
    uint32_t m_wins[4] = {};
    uint32_t m_leaseState = 0;  // 0 none, 3 offered, 2 acknowledged, 4 released

private:
    struct Request;
    int Dispatch(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer);
    int Discover(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer);
    int HandleRequest(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer);
    int Decline(const Request& request);
    int Release(const Request& request);
    int Inform(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer);
    // An OFFER or ACK (inform: no lease time, yiaddr 0); its length or -1.
    int ConstructReplyMsg(const Request& request, uint8_t* message, uint32_t space, uint8_t type, bool inform);
    int FillNakMsg(const Request& request, uint8_t* message, uint32_t space);
};
