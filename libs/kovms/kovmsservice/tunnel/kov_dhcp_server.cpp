// The DHCP server's answers: DISCOVER gets an OFFER, REQUEST an ACK or a
// NAK, INFORM an ACK; DECLINE and RELEASE are noted.
#include "tunnel/kov_dhcp_server.h"

#include <arpa/inet.h>

#include <cstring>

#include "kov_checksum.h"
#include "kov_ipsec_esp.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"

// The argument macros name their argument once per byte, so pass nothing with side effects.
// IP_ARGS takes host order: 0xC0A8010A prints as 192.168.1.10. The entries of m_dns and m_wins are
// in network order and do not suit it.
#define MAC_FORMAT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define IP_FORMAT "%u.%u.%u.%u"
#define IP_ARGS(a) ((a) >> 24) & 0xff, ((a) >> 16) & 0xff, ((a) >> 8) & 0xff, (a) & 0xff

// One incoming message as the handlers see it, filled by HandlePacket before Dispatch. It borrows
// the caller's buffer through message, mac and the data options, so it must not outlive that call.
struct CKovDhcpServer::Request {
    const uint8_t* message;
    uint32_t length;
    kov_dhcp_options options;
    uint8_t type;
    uint32_t requested;  // option 50, else ciaddr (host order)
    uint32_t server;     // option 54 (0 absent)
    bool forUs;
    const uint8_t* mac;
};

namespace {

// Offset 16 is yiaddr, the address handed to the client. Call it after kov_dhcp_fill_reply_msg,
// which clears the field.
void put_yiaddr(uint8_t* message, uint32_t address) {
    kov_put32(message + 16, address);
}

void hex_dump(const uint8_t* bytes, uint32_t length) {
    // Saves the formatting work when the lines would not be logged.
    if (!kov_log_enabled(KOV_LEVEL_ERROR))
        return;
    // Three characters for each of 16 bytes, plus the terminator: 49.
    char line[3 * 16 + 1];
    // Stops after 512 bytes, which is 32 lines, so a large bad packet cannot flood the log.
    for (uint32_t i = 0; i < length && i < 512; i += 16) {
        uint32_t n = 0;
        for (uint32_t j = i; j < length && j < i + 16; ++j)
            n += static_cast<uint32_t>(snprintf(line + n, sizeof line - n, "%02x ", bytes[j]));
        line[n] = '\0';
        KOV_ERROR("%04x: %s\n", i, line);
    }
}

}  // namespace

namespace {

// Ends a reply: the END option, then the padding to the smallest length a
// client accepts. Result: the reply's length, or -1.
int finish_reply(uint8_t* message, uint32_t space, uint32_t used) {
    const uint8_t zero = 0;
    // With length 0 this still writes two bytes, 255 and 0, so two must be free. The 0 reads as
    // padding.
    if (kov_dhcp_append_option(message, space, &used, KOV_DHCP_OPTION_END, &zero, 0) != 0) {
        KOV_ERROR("kov_dhcp_append_option(END) failed\n");
        return -1;
    }
    // Has to follow END, since no option may be appended behind the padding.
    if (kov_check_packet_length(message, space, &used) != 0) {
        KOV_ERROR("kov_check_packet_length() failed\n");
        return -1;
    }
    return static_cast<int>(used);
}

// A slot holding 0 is free, so adding address 0 succeeds but uses nothing up. Slots fill from the
// front without gaps, which kov_dhcp_append_ip_array needs because it stops at the first 0.
// Duplicates are not looked for.
int add_to_free_slot(uint32_t (&slots)[4], uint32_t address, const char* full) {
    for (uint32_t& slot : slots)
        if (slot == 0) {
            slot = address;
            return 0;
        }
    KOV_ERROR("%s", full);
    return -1;
}

}  // namespace

int CKovDhcpServer::AddDNS(uint32_t address) {
    // The address is kept in the order given and later copied unchanged into the reply, hence
    // network order here while the other addresses are in host order.
    return add_to_free_slot(m_dns, address, "Too many dns server\n");
}

int CKovDhcpServer::AddWINS(uint32_t address) {
    return add_to_free_slot(m_wins, address, "Too many wins server\n");
}

// Builds on the 243 bytes of kov_dhcp_fill_reply_msg and appends option after option, with used as
// the running end. A failure at any step gives -1 and leaves a partial message behind, which the
// caller must not send.
int CKovDhcpServer::ConstructReplyMsg(const Request& request, uint8_t* message, uint32_t space, uint8_t type,
                                      bool inform) {
    int header = kov_dhcp_fill_reply_msg(request.message, message, space, type);
    if (header < 0) {
        KOV_ERROR("kov_dhcp_fill_reply_msg() failed\n");
        return -1;
    }
    uint32_t used = static_cast<uint32_t>(header);
    // An INFORM comes from a client that already has its address, so it is given neither an
    // address nor a lease.
    put_yiaddr(message, inform ? 0 : m_clientIp);
    // Captures used by reference, so each call continues where the last one ended.
    auto append32 = [&](uint8_t code, uint32_t value, const char* what) {
        uint8_t bytes[4];
        kov_put32(bytes, value);
        if (kov_dhcp_append_option(message, space, &used, code, bytes, 4) == 0)
            return true;
        KOV_ERROR("kov_dhcp_append_option(%s) failed\n", what);
        return false;
    };
    if (!inform && !append32(KOV_DHCP_OPTION_LEASE_TIME, m_leaseTime, "LEASE_TIME"))
        return -1;
    if (!append32(KOV_DHCP_OPTION_SERVER_ID, m_serverId, "SERVER_ID") ||
        !append32(KOV_DHCP_OPTION_SUBNET_MASK, m_subnetMask, "SUBNET_MASK"))
        return -1;
    // A router of 0, the default, means the client gets no gateway option.
    if (m_router != 0 && !append32(KOV_DHCP_OPTION_ROUTER, m_router, "GATEWAY"))
        return -1;
    if (kov_dhcp_append_ip_array(message, space, &used, KOV_DHCP_OPTION_DNS, m_dns, 4) != 0) {
        KOV_ERROR("kov_dhcp_append_ip_array(DNS) failed\n");
        return -1;
    }
    if (kov_dhcp_append_ip_array(message, space, &used, KOV_DHCP_OPTION_WINS, m_wins, 4) != 0)
        return -1;
    // An OFFER with a router, two DNS servers and no WINS: 243, then 6 each for lease time,
    // server, mask and router gives 267, DNS adds 10, END adds 2, making 279, padded to 300.
    return finish_reply(message, space, used);
}

// A refusal carries just the message type and the server's identifier; yiaddr stays 0 from the
// header. That is 243 + 6 + 2 = 251 bytes before padding.
int CKovDhcpServer::FillNakMsg(const Request& request, uint8_t* message, uint32_t space) {
    int header = kov_dhcp_fill_reply_msg(request.message, message, space, KOV_DHCP_NAK);
    if (header < 0) {
        KOV_ERROR("kov_dhcp_fill_msg() failed\n");
        return -1;
    }
    uint32_t used = static_cast<uint32_t>(header);
    uint8_t server[4];
    kov_put32(server, m_serverId);
    if (kov_dhcp_append_option(message, space, &used, KOV_DHCP_OPTION_SERVER_ID, server, 4) != 0) {
        KOV_ERROR("kov_dhcp_append_option(SERVER_ID) failed\n");
        return -1;
    }
    return finish_reply(message, space, used);
}

int CKovDhcpServer::Discover(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer) {
    int n;
    // Without an assigned address there is nothing to offer: the client gets a NAK, and the lease
    // state and the remembered MAC stay as they are.
    if (m_clientIp == 0) {
        KOV_DEBUG("client ip not set yet\n");
        if ((n = FillNakMsg(request, message, space)) < 0) {
            KOV_ERROR("kov_dhcp_fill_nak_msg() failed\n");
            return -1;
        }
    } else {
        // Keeps the MAC of the client that asked last.
        if (std::memcmp(m_clientMac, request.mac, 6) != 0) {
            std::memcpy(m_clientMac, request.mac, 6);
            KOV_DEBUG("discover msg, client mac: " MAC_FORMAT "\n", MAC_ARGS(m_clientMac));
        }
        KOV_DEBUG("offer ip " IP_FORMAT "\n", IP_ARGS(m_clientIp));
        if ((n = ConstructReplyMsg(request, message, space, KOV_DHCP_OFFER, false)) < 0) {
            KOV_ERROR("kov_dhcp_construct_reply_msg() failed\n");
            return -1;
        }
        // Set once the offer has been built, so a failed build leaves the state unchanged.
        m_leaseState = 3;
    }
    *answer = static_cast<uint32_t>(n);
    return 0;
}

int CKovDhcpServer::HandleRequest(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer) {
    int n;
    // An m_clientIp that is still 0 cannot match here, because Dispatch drops a REQUEST without an
    // address.
    if (request.requested == m_clientIp && request.forUs) {
        KOV_DEBUG("ack ip " IP_FORMAT "\n", IP_ARGS(m_clientIp));
        if ((n = ConstructReplyMsg(request, message, space, KOV_DHCP_ACK, false)) < 0) {
            KOV_ERROR("kov_dhcp_construct_reply_msg() failed\n");
            return -1;
        }
        m_leaseState = 2;
    } else {
        // The address matches, so it was the server identifier that did not: the client chose
        // another server and the lease state goes back to 0. A request for a different address
        // leaves the state alone.
        if (request.requested == m_clientIp) {
            KOV_DEBUG("client " MAC_FORMAT " selected ip from another server " IP_FORMAT "\n", MAC_ARGS(request.mac),
                      IP_ARGS(request.server));
            m_leaseState = 0;
        } else {
            KOV_DEBUG("client " MAC_FORMAT " ask for a different ip " IP_FORMAT "\n", MAC_ARGS(request.mac),
                      IP_ARGS(request.requested));
        }
        if ((n = FillNakMsg(request, message, space)) < 0) {
            KOV_ERROR("kov_dhcp_fill_nak_msg() failed\n");
            return -1;
        }
    }
    *answer = static_cast<uint32_t>(n);
    return 0;
}

// Looks at option 50 itself rather than request.requested, so an address in ciaddr does not count.
// The result is a log line at most: the lease state stays, and no answer is produced.
int CKovDhcpServer::Decline(const Request& request) {
    const kov_dhcp_option& declined = request.options.option[KOV_DHCP_OPTION_REQUESTED_IP];
    if (!declined.present)
        return 0;
    const uint32_t address = static_cast<uint32_t>(declined.value);
    if (!request.forUs)
        KOV_DEBUG("server_id not matched " IP_FORMAT " vs " IP_FORMAT "\n", IP_ARGS(request.server), IP_ARGS(m_serverId));
    else if (address != m_clientIp)
        KOV_ERROR("client ip not matched " IP_FORMAT " <--> " IP_FORMAT "\n", IP_ARGS(address), IP_ARGS(m_clientIp));
    return 0;
}

// Takes the lease back only when both server and address match; otherwise it just logs. The answer
// length stays 0, as a RELEASE gets no reply.
int CKovDhcpServer::Release(const Request& request) {
    if (!request.forUs)
        KOV_DEBUG("client " MAC_FORMAT " release ip from another server " IP_FORMAT "\n", MAC_ARGS(request.mac),
                  IP_ARGS(request.server));
    else if (request.requested != m_clientIp)
        KOV_ERROR("client ip not matched " IP_FORMAT " <--> " IP_FORMAT "\n", IP_ARGS(request.requested),
                  IP_ARGS(m_clientIp));
    else
        m_leaseState = 4;
    return 0;
}

// A mismatch of server or address returns 0 with *answer untouched, which HandlePacket reads as
// "no reply due" and not as a failure. The lease state is never changed here.
int CKovDhcpServer::Inform(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer) {
    if (!request.forUs) {
        KOV_DEBUG("client " MAC_FORMAT " request inform ip from another server " IP_FORMAT "\n", MAC_ARGS(request.mac),
                  IP_ARGS(request.server));
        return 0;
    }
    if (request.requested != m_clientIp) {
        KOV_ERROR("client ip not matched " IP_FORMAT " <--> " IP_FORMAT "\n", IP_ARGS(request.requested),
                  IP_ARGS(m_clientIp));
        return 0;
    }
    int n = ConstructReplyMsg(request, message, space, KOV_DHCP_ACK, true);
    if (n < 0) {
        KOV_ERROR("kov_dhcp_construct_reply_msg() failed\n");
        return -1;
    }
    *answer = static_cast<uint32_t>(n);
    return 0;
}

int CKovDhcpServer::Dispatch(const Request& request, uint8_t* message, uint32_t space, uint32_t* answer) {
    // DISCOVER may come without an address, and Decline checks for its own option, so these two
    // are not held to this rule.
    const bool needsAddress =
        request.type == KOV_DHCP_REQUEST || request.type == KOV_DHCP_RELEASE || request.type == KOV_DHCP_INFORM;
    if (needsAddress && request.requested == 0) {
        KOV_DEBUG("client " MAC_FORMAT " didn't specify any ip \n", MAC_ARGS(request.mac));
        return 0;
    }
    // Carries each handler's result with its log text, so failures are reported in one place
    // below.
    struct Step {
        int result;
        const char* failure;
    } step;
    switch (request.type) {
    case KOV_DHCP_DISCOVER:
        step = {Discover(request, message, space, answer), "kov_dhcp_server_handle_discover() failed\n"};
        break;
    case KOV_DHCP_REQUEST:
        step = {HandleRequest(request, message, space, answer), "kov_dhcp_server_handle_request() failed\n"};
        break;
    case KOV_DHCP_DECLINE:
        step = {Decline(request), "kov_dhcp_server_handle_decline() failed\n"};
        break;
    case KOV_DHCP_RELEASE:
        step = {Release(request), "kov_dhcp_server_handle_release() failed\n"};
        break;
    case KOV_DHCP_INFORM:
        step = {Inform(request, message, space, answer), "kov_dhcp_server_handle_inform() failed\n"};
        break;
    // Also reached by the server's own types, OFFER, ACK and NAK, and by type 0, which an empty
    // message type option yields.
    default:
        KOV_ERROR("unknown message type %u\n", request.type);
        return -1;
    }
    if (step.result < 0) {
        KOV_ERROR("%s", step.failure);
        return -1;
    }
    return 0;
}

// Parses the message, writes the IPv4 and UDP headers, lets Dispatch build the DHCP part behind
// them, then fills in lengths and checksums. The reply holds IPv4 at 0, UDP at 20 and DHCP at 28.
// *replyLength is cleared first and set last, so after a failure it reads 0 even though reply may
// hold a partial packet.
int CKovDhcpServer::HandlePacket(const uint8_t* message, uint32_t length, const uint8_t* requestIp,
                                 const uint8_t* requestUdp, uint8_t* reply, uint32_t capacity, uint32_t* replyLength) {
    if (!replyLength)
        return -1;
    *replyLength = 0;
    Request request{};
    if (!requestIp || !requestUdp || kov_dhcp_parse_packet(message, length, &request.options) != 0) {
        KOV_ERROR("kov_dhcp_parse_packet() failed\n");
        if (message)
            hex_dump(message, length);
        return -1;
    }
    request.message = message;
    request.length = length;
    request.type = static_cast<uint8_t>(request.options.option[KOV_DHCP_OPTION_MESSAGE_TYPE].value);
    // The client hardware address, at offset 28 of the fixed header; the sanity check has made
    // sure these bytes exist.
    request.mac = message + 28;
    const kov_dhcp_option& requested = request.options.option[KOV_DHCP_OPTION_REQUESTED_IP];
    // An option 50 holding 0 counts as absent. The fallback, offset 12, is ciaddr, where a client
    // that is renewing or releasing puts its address.
    request.requested = requested.present && requested.value ? static_cast<uint32_t>(requested.value)
                                                               : kov_get32(message + 12);
    request.server = static_cast<uint32_t>(request.options.option[KOV_DHCP_OPTION_SERVER_ID].value);
    // A message that names no server is taken as meant for this one, as with a renewing client.
    request.forUs = request.server == 0 || request.server == m_serverId;
    KOV_DEBUG("receive dhcp message type %u, len %u from " MAC_FORMAT "\n", request.type, length, MAC_ARGS(request.mac));

    // Every header byte written lies inside the buffer.
    if (!reply || capacity < 28) {
        KOV_ERROR("not enough buffer\n");
        return -1;
    }
    // Fields not set below stay 0, and both checksum fields must be 0 while the sums are taken.
    std::memset(reply, 0, 28);
    // IPv4 with a header of five 32-bit words, 20 bytes, so no IP options.
    reply[0] = 0x45;
    uint16_t id;
    std::memcpy(&id, requestIp + 4, 2);
    // Adds to the two bytes as loaded, without converting their order: on a little-endian machine
    // 00 01 becomes 01 01.
    id = static_cast<uint16_t>(id + 1);
    std::memcpy(reply + 4, &id, 2);
    // Time to live 127; protocol 17 is UDP.
    reply[8] = 127;
    reply[9] = 17;
    kov_put32(reply + 12, m_serverId);
    const uint32_t source = kov_get32(requestIp + 12);
    kov_put32(reply + 16, source ? source : 0xffffffffu);
    // Swaps the ports: a request from 68 to 67 is answered from 67 to 68.
    std::memcpy(reply + 20, requestUdp + 2, 2);
    std::memcpy(reply + 22, requestUdp, 2);

    uint32_t answer = 0;
    // The subtraction cannot wrap after the capacity check above. A padded reply needs 28 + 300 =
    // 328 bytes; with less, building it fails and the result is -1.
    if (Dispatch(request, reply + 28, capacity - 28, &answer) != 0)
        return -1;
    // Nothing to send: the headers are already in reply, but the length stays 0.
    if (answer == 0)
        return 0;
    // The lengths go in before the checksums, which cover them. For a DHCP part of 300 bytes the
    // IP length is 328 and the UDP length 308.
    kov_put16(reply + 2, answer + 28);
    kov_put16(reply + 24, answer + 8);
    const int sum = kov_in_transport_checksum(reply, KOV_CHECKSUM_FAMILY_IPV4, reply + 20, 17, answer + 28);
    // In UDP over IPv4 a checksum of 0 means that none was sent, so a computed 0 goes out as
    // 0xffff.
    uint16_t stored = static_cast<uint16_t>(sum == 0 ? 0xffff : sum);
    std::memcpy(reply + 26, &stored, 2);
    stored = static_cast<uint16_t>(kov_in_ip_checksum(reply, answer + 28));
    std::memcpy(reply + 10, &stored, 2);
    *replyLength = answer + 28;
    return 0;
}
