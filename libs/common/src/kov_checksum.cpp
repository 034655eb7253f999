/*
 * Computes ones'-complement checksums by adding words into a 64-bit sum and folding the carries
 * back in at the end. Such a sum works in either byte order as long as one order is kept
 * throughout: the transport path adds words as they lie in memory and converts its own numbers
 * with htons, while the ICMP path adds big-endian words and converts the result. Both check the
 * header's length fields against the buffer before they read the payload.
 */
#include "kov_checksum.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

uint32_t fold32(uint64_t sum) {
    while (sum >> 32)
        sum = (sum & 0xffffffffu) + (sum >> 32);
    return static_cast<uint32_t>(sum);
}

// Adding the carry can carry again, hence the loops: 0x1ffff gives 0xffff + 1 = 0x10000, then 0 +
// 1 = 1.
uint16_t fold16(uint64_t sum) {
    uint32_t s = fold32(sum);
    while (s >> 16)
        s = (s & 0xffffu) + (s >> 16);
    return static_cast<uint16_t>(s);
}

uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Offset of the transport header from the IP header, or -1 when it is not
// inside the buffer.
long offset_in(const void* ip_header, const void* transport_header, size_t buffer_length) {
    const uint8_t* base = static_cast<const uint8_t*>(ip_header);
    const uint8_t* at = static_cast<const uint8_t*>(transport_header);
    // An offset equal to buffer_length passes, which leaves room for an empty payload only; the
    // callers test the length behind it.
    if (at < base || static_cast<size_t>(at - base) > buffer_length)
        return -1;
    return at - base;
}

}  // namespace

uint16_t kov_in_checksum_partial(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint64_t sum = 0;
    // Four-byte words give the same result as two-byte ones, because a carry out of 16 bits is
    // added back as 1. memcpy allows data at an unaligned address.
    while (length >= 128) {
        for (int i = 0; i < 32; ++i) {
            uint32_t word;
            memcpy(&word, p + 4 * i, 4);
            sum += word;
        }
        p += 128;
        length -= 128;
    }
    while (length >= 4) {
        uint32_t word;
        memcpy(&word, p, 4);
        sum += word;
        p += 4;
        length -= 4;
    }
    if (length >= 2) {
        sum += load16(p);
        p += 2;
        length -= 2;
    }
    if (length) {
        // An odd last byte counts as the first of a pair whose second is zero, without reading
        // past the end.
        uint8_t last[2] = {p[0], 0};
        sum += load16(last);
    }
    return fold16(sum);
}

int kov_in_transport_checksum(const void* ip_header, int family, const void* transport_header, int protocol,
                              size_t buffer_length) {
    if (!ip_header || !transport_header)
        return -1;
    const uint8_t* ip = static_cast<const uint8_t*>(ip_header);
    long offset = offset_in(ip_header, transport_header, buffer_length);
    if (offset < 0)
        return -1;
    uint64_t sum = 0;
    size_t transport_length;
    if (family == KOV_CHECKSUM_FAMILY_IPV4) {
        if (buffer_length < 20)
            return -1;
        size_t header_length = static_cast<size_t>(ip[0] & 0x0f) * 4;
        size_t total_length = ntohs(load16(ip + 2));
        // The payload is read from transport_header on, wherever that lies, so its end is checked
        // against the buffer as well as the total length.
        if (header_length < 20 || total_length < header_length || total_length > buffer_length ||
            static_cast<size_t>(offset) + (total_length - header_length) > buffer_length)
            return -1;
        transport_length = total_length - header_length;
        for (int i = 12; i < 20; i += 2)
            sum += load16(ip + i);
    } else {
        if (buffer_length < 40 || offset < 40)
            return -1;
        // The payload length leaves out the 40-byte fixed header. Extension headers do not count
        // as transport data: payload length 64 and offset 48 give an end of 104 and 56 bytes to
        // sum.
        size_t end = static_cast<size_t>(ntohs(load16(ip + 4))) + 40;
        if (end > buffer_length || static_cast<size_t>(offset) > end)
            return -1;
        transport_length = end - static_cast<size_t>(offset);
        for (int i = 8; i < 40; i += 2)
            sum += load16(ip + i);
    }
    sum += htons(static_cast<uint16_t>(protocol));
    sum += htons(static_cast<uint16_t>(transport_length));
    sum += htons(static_cast<uint16_t>(transport_length >> 16));
    sum += kov_in_checksum_partial(transport_header, transport_length);
    return static_cast<uint16_t>(~fold16(sum));
}

int kov_in_icmp_checksum(const void* ip_header, const void* icmp_data, size_t buffer_length) {
    if (!ip_header || !icmp_data || buffer_length < 20)
        return -1;
    const uint8_t* ip = static_cast<const uint8_t*>(ip_header);
    size_t header_length = static_cast<size_t>(ip[0] & 0x0f) * 4;
    size_t total_length = ntohs(load16(ip + 2));
    long offset = offset_in(ip_header, icmp_data, buffer_length);
    if (offset < 0 || header_length < 20 || total_length < header_length || total_length > buffer_length ||
        static_cast<size_t>(offset) + (total_length - header_length) > buffer_length)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(icmp_data);
    size_t length = total_length - header_length;
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    // The odd byte is the high half of a big-endian word padded with zero.
    if (length & 1)
        sum += static_cast<uint32_t>(p[length - 1]) << 8;
    return htons(static_cast<uint16_t>(~fold16(sum)));
}
