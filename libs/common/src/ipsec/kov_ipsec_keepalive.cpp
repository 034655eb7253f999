/*
 * Builds the ICMP echo requests that keep the tunnel alive and sorts incoming packets by comparing
 * the start of their payload with known blocks. The two construct functions clear the buffer,
 * write headers and payload, and compute each checksum after the bytes it covers, taking the
 * sequence from a counter the caller owns. The two intercept functions check addresses and
 * lengths, then leave the decision to match(), which walks one table of markers. No state is held
 * here: the blocks and the table are constants.
 */
#include "kov_ipsec_keepalive.h"

#include <cstring>

#include "kov_checksum.h"
#include "kov_ipsec_esp.h"
#include "kov_log.h"
#include "kov_tick_count.h"
#include "kovplatform/byte_order.h"

namespace {

constexpr unsigned char ordinary_payload[KOV_KEEPALIVE_PAYLOAD] = {
    'm', 'o', 'n', 'i', 't', 'o', 'r', 0,                                                       //
    0, 'k', 'o', 'v', ' ', 'h', 'a', ' ',                                                       //
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,  //
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,  //
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};

// An eight-byte marker word followed by "HGFEDCBA" six times.
struct marker_payload {
    unsigned char bytes[KOV_KEEPALIVE_PAYLOAD];
    // The reference to a nine-char array takes an eight-letter literal with its terminator; a
    // literal of another length does not compile. The terminator is not copied.
    constexpr explicit marker_payload(const char (&word)[9]) : bytes{} {
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(word[i]);
        // Group 0 is the word, groups 1 to 6 follow it, so the last byte written is 6 * 8 + 7 =
        // 55, the end of the block.
        for (int r = 1; r < 7; ++r)
            for (int i = 0; i < 8; ++i)
                bytes[r * 8 + i] = static_cast<unsigned char>("HGFEDCBA"[i]);
    }
};

constexpr marker_payload lifetime_payload("emitefil");
constexpr marker_payload inactivity_payload("ivitcani");
constexpr marker_payload admin_logout_payload("golnimda");
constexpr marker_payload logout_payload("  tuogol");

struct marker_row {
    const unsigned char* marker;  // first 16 payload bytes compared
    int code;                     // 0: own keep-alive reply
    const char* log_line;
};

const marker_row markers[] = {
    {ordinary_payload, 0, nullptr},
    {logout_payload.bytes, KOV_VPN_SERVER_COMMAND_LOGOUT, nullptr},
    {lifetime_payload.bytes, KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRE_NOTIFY, "Received lifetime expire notify payload.\n"},
    {lifetime_payload.bytes, KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRED_ACK, "Received lifetime expired ack payload.\n"},
    {lifetime_payload.bytes, KOV_VPN_SERVER_COMMAND_LIFETIME_EXTENSION, "Received lifetime extension payload.\n"},
    {inactivity_payload.bytes, KOV_VPN_SERVER_COMMAND_INACTIVITY_NOTIFY, "Received inactivity notify payload.\n"},
    {inactivity_payload.bytes, KOV_VPN_SERVER_COMMAND_INACTIVITY_ACK, "Received inactivity ack payload.\n"},
    {inactivity_payload.bytes, KOV_VPN_SERVER_COMMAND_INACTIVITY_REACTIVE, "Received inactivity reactive payload.\n"},
    {admin_logout_payload.bytes, KOV_VPN_SERVER_COMMAND_ADMIN_LOGOUT_NOTIFY, "Received admin logout notify payload.\n"},
};

// Needs 16 readable bytes at payload; both callers check that. A gateway marker and ordinary
// traffic both give 0, so a caller tells them apart by presetting *code to a value that is no
// command. An own reply returns 1 before *code is touched, and code may be null.
int match(const unsigned char* payload, int* code, bool log_lines) {
    for (const marker_row& row : markers) {
        if (memcmp(payload, row.marker, 16) != 0)
            continue;
        if (row.code == 0)
            return 1;
        if (log_lines && row.log_line)
            KOV_DEBUG("%s", row.log_line);
        if (code)
            *code = row.code;
        return 0;
    }
    return 0;
}

// An unknown type is logged as an error but still yields the ordinary block, so building the
// packet goes on.
const unsigned char* payload_for(int type) {
    switch (type) {
    case KOV_KEEPALIVE_LIFETIME_ACK:
        KOV_DEBUG("Construct lifetime ack packet\n");
        return lifetime_payload.bytes;
    case KOV_KEEPALIVE_INACTIVITY_ACK:
        KOV_DEBUG("Construct inactivity ack packet\n");
        return inactivity_payload.bytes;
    case KOV_KEEPALIVE_ORDINARY:
        return ordinary_payload;
    default:
        KOV_ERROR("Unknown payload type %d\n", type);
        return ordinary_payload;
    }
}

// Two bytes from the millisecond tick XOR two destination bytes.
void tick_id(unsigned char* at, const unsigned char* destination_bytes) {
    uint64_t tick = kov_get_tick_count_ms();
    // With a tick of 0x1234 and destination bytes 10 and 0 this gives 0x34 ^ 0x0a = 0x3e and 0x12
    // ^ 0 = 0x12.
    at[0] = static_cast<unsigned char>(tick) ^ destination_bytes[0];
    at[1] = static_cast<unsigned char>(tick >> 8) ^ destination_bytes[1];
}

using kovplatform::put16;

// Copies the value without swapping it, because the checksum routines return it ready for the
// field.
void store16(unsigned char* p, int value) {
    uint16_t v = static_cast<uint16_t>(value);
    memcpy(p, &v, 2);
}

}  // namespace

const unsigned char* kov_ipsec_logout_payload() { return logout_payload.bytes; }

// Points at constant storage that lasts as long as the program; the caller must not free it.
const unsigned char* kov_ipsec_keep_alive_payload(int type) {
    switch (type) {
    case KOV_KEEPALIVE_LIFETIME_ACK: return lifetime_payload.bytes;
    case KOV_KEEPALIVE_INACTIVITY_ACK: return inactivity_payload.bytes;
    default: return ordinary_payload;
    }
}

int kov_ipsec_construct_keep_alive_packet(unsigned char* buffer, uint32_t* length, std::atomic<uint64_t>* counter,
                                          uint32_t source, uint32_t destination, uint32_t room, int type) {
    if (length)
        *length = KOV_KEEPALIVE_IPV4_LENGTH;
    if (!buffer || !counter || room < KOV_KEEPALIVE_IPV4_LENGTH) {
        KOV_ERROR("buf len too small: %u %u\n", KOV_KEEPALIVE_IPV4_LENGTH, room);
        return -1;
    }
    // fetch_add returns the old value, so a counter at 0 puts 1 into the first packet. Concurrent
    // callers each get their own number. Only the low 16 bits are sent: 65536 goes out as 0.
    uint64_t count = counter->fetch_add(1) + 1;
    unsigned char* p = buffer;
    const unsigned char* dst = reinterpret_cast<const unsigned char*>(&destination);
    // Also zeroes the ICMP code and checksum. kov_in_icmp_checksum adds the checksum field in like
    // any other bytes, so a leftover there would spoil the result.
    memset(p, 0, KOV_KEEPALIVE_IPV4_LENGTH);
    // Version 4 and five 32-bit words of header, 20 bytes. With 8 bytes of ICMP header and 56 of
    // payload that makes 84.
    p[0] = 0x45;
    put16(p + 2, KOV_KEEPALIVE_IPV4_LENGTH);
    tick_id(p + 4, dst);
    // Don't-fragment set, fragment offset 0; then TTL 64 and protocol 1, ICMP.
    put16(p + 6, 0x4000);
    p[8] = 64;
    p[9] = 1;
    memcpy(p + 12, &source, 4);
    memcpy(p + 16, &destination, 4);
    // Has to follow the addresses, as the header checksum covers them.
    store16(p + 10, kov_in_ip_checksum(p, KOV_KEEPALIVE_IPV4_LENGTH));
    p[20] = 8;
    tick_id(p + 24, dst);
    put16(p + 26, static_cast<uint32_t>(count & 0xffff));
    memcpy(p + 28, payload_for(type), KOV_KEEPALIVE_PAYLOAD);
    // Comes last because it covers the identifier, sequence and payload, and it finds their extent
    // through the length fields of the IP header.
    store16(p + 22, kov_in_icmp_checksum(p, p + 20, KOV_KEEPALIVE_IPV4_LENGTH));
    return 0;
}

int kov_ipsec_construct_keep_alive_packetv6(unsigned char* buffer, uint32_t* length, std::atomic<uint64_t>* counter,
                                            const unsigned char source[16], const unsigned char destination[16],
                                            uint32_t room, int type) {
    if (length)
        *length = KOV_KEEPALIVE_IPV6_LENGTH;
    if (!buffer || !counter || !source || !destination || room < KOV_KEEPALIVE_IPV6_LENGTH) {
        KOV_ERROR("buf len too small: %u %u\n", KOV_KEEPALIVE_IPV6_LENGTH, room);
        return -1;
    }
    uint64_t count = counter->fetch_add(1) + 1;
    unsigned char* p = buffer;
    memset(p, 0, KOV_KEEPALIVE_IPV6_LENGTH);
    p[0] = 0x60;
    // IPv6 counts only what follows the 40-byte fixed header: 8 + 56 = 64.
    put16(p + 4, 64);
    p[6] = 58;
    // This 128 is the hop limit; the one at offset 40 is the ICMPv6 type of an echo request.
    p[7] = 128;
    memcpy(p + 8, source, 16);
    memcpy(p + 24, destination, 16);
    p[40] = 128;
    tick_id(p + 44, destination + 12);
    put16(p + 46, static_cast<uint32_t>(count & 0xffff));
    memcpy(p + 48, payload_for(type), KOV_KEEPALIVE_PAYLOAD);
    // Unlike ICMP for IPv4, ICMPv6 also sums both addresses and the length, so the fixed header
    // must be complete by now. 23 selects the IPv6 branch.
    store16(p + 42, kov_in_transport_checksum(p, 23, p + 40, 58, KOV_KEEPALIVE_IPV6_LENGTH));
    return 0;
}

int kov_ipsec_keep_alive_intercept(const unsigned char* packet, uint32_t length, uint32_t client, int* code) {
    if (!packet || length < 20 || (packet[0] >> 4) != 4 || packet[9] != 1 || memcmp(packet + 16, &client, 4) != 0)
        return 0;
    uint32_t header = static_cast<uint32_t>(packet[0] & 0x0f) * 4;
    // Options can stretch the header to 15 * 4 = 60 bytes. The 8 bytes of ICMP header and the 16
    // that match() compares must still lie inside length: at least 44 bytes with a plain header.
    if (header < 20 || header + 8 + 16 > length)
        return 0;
    return match(packet + header + 8, code, true);
}

int kov_ipsec_keep_alive_interceptv6(const unsigned char* packet, uint32_t length, const unsigned char client[16],
                                     int* code) {
    // The minimum is 40 bytes of fixed header, 8 of ICMPv6 header and the 16 that match()
    // compares. Offset 24 is the destination address.
    if (!packet || !client || length < 48 + 16 || (packet[0] >> 4) != 6 || packet[6] != 58 ||
        memcmp(packet + 24, client, 16) != 0)
        return 0;
    return match(packet + 48, code, false);
}
