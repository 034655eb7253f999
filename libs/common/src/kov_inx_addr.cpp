/*
 * Turns address text into numeric addresses and prefix lengths. The parsers first cut the text at
 * the slash, let inet_pton judge the address part, then read the prefix from the original text,
 * with the family's maximum as both the default and the limit. Results are built in locals and
 * copied out after the last check, so a failed parse leaves the caller's outputs as they were. No
 * state is shared between calls.
 */
#include "kov_inx_addr.h"

#include <arpa/inet.h>
#include <cstring>
#include <endian.h>
#include <string>

#include "kov_log.h"

namespace {

constexpr size_t kMaxText = 1024;

// "address[/prefix]" split at the first '/'.
struct SplitText {
    std::string address;
    bool has_prefix = false;
};

// A non-empty run of decimal digits whose value does not exceed max_prefix.
bool parse_prefix(const char* digits, int max_prefix, int* prefix) {
    if (*digits == '\0')
        return false;
    int value = 0;
    // The limit is tested after each digit, so value stays at or below max_prefix before the next
    // multiplication and a long digit run cannot overflow. With a limit of 32, "24" goes 2, 24 and
    // passes; "240" stops at 240. Leading zeros are accepted.
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        if (value > max_prefix)
            return false;
    }
    *prefix = value;
    return true;
}

bool split(const char* text, SplitText* out) {
    // strnlen bounds the scan, so the strlen below runs only on text known to end within kMaxText.
    if (!text || strnlen(text, kMaxText) >= kMaxText)
        return false;
    const char* slash = strchr(text, '/');
    out->address.assign(text, slash ? static_cast<size_t>(slash - text) : strlen(text));
    out->has_prefix = slash != nullptr;
    return true;
}

bool prefix_after_slash(const char* text, int max_prefix, int* prefix) {
    const char* slash = strchr(text, '/');
    if (!slash) {
        *prefix = max_prefix;
        return true;
    }
    return parse_prefix(slash + 1, max_prefix, prefix);
}

uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return be64toh(v);
}

}  // namespace

int kov_inx_addr_prefix_from_str(const char* text, kov_inx_host_addr* address, int* prefix_length, int* family) {
    SplitText parts;
    if (!address || !prefix_length || !family || !split(text, &parts))
        return -1;
    uint8_t bytes[16] = {};
    int found_family;
    int max_prefix;
    if (inet_pton(AF_INET6, parts.address.c_str(), bytes) == 1) {
        found_family = KOV_INX_FAMILY_IPV6;
        max_prefix = 128;
    } else if (inet_pton(AF_INET, parts.address.c_str(), bytes) == 1) {
        found_family = KOV_INX_FAMILY_IPV4;
        max_prefix = 32;
    } else {
        return -1;
    }
    int prefix;
    if (!prefix_after_slash(text, max_prefix, &prefix))
        return -1;
    if (found_family == KOV_INX_FAMILY_IPV6) {
        address->high = load_be64(bytes);
        address->low = load_be64(bytes + 8);
    } else {
        uint32_t v4;
        memcpy(&v4, bytes, 4);
        address->high = static_cast<uint64_t>(ntohl(v4)) << 32;
        address->low = 0;
    }
    *prefix_length = prefix;
    *family = found_family;
    return 0;
}

int kov_inx_addr_from_str(kov_inx_addr* out, const char* text) {
    kov_inx_host_addr host;
    int prefix, family;
    if (!out || kov_inx_addr_prefix_from_str(text, &host, &prefix, &family) != 0) {
        KOV_DEBUG("can't get prefix from address(%s)\n", text ? text : "");
        return -1;
    }
    // Back in network order, the first four bytes of high are the IPv4 address, which is why the
    // mapped form below copies just those four.
    uint64_t high = htobe64(host.high), low = htobe64(host.low);
    if (family == KOV_INX_FAMILY_IPV6 || (host.high == 0 && host.low == 0)) {
        memcpy(out->bytes, &high, 8);
        memcpy(out->bytes + 8, &low, 8);
    } else {
        memset(out->bytes, 0, 10);
        out->bytes[10] = 0xff;
        out->bytes[11] = 0xff;
        memcpy(out->bytes + 12, &high, 4);
    }
    return 0;
}

int kov_in6_addr_from_str(const char* text, uint8_t out[16], int* prefix_length) {
    SplitText parts;
    if (!out || !prefix_length || !split(text, &parts))
        return -1;
    // inet_pton fills this local first, because the prefix may still be refused after the address
    // was accepted.
    uint8_t bytes[16];
    int prefix;
    if (inet_pton(AF_INET6, parts.address.c_str(), bytes) != 1 || !prefix_after_slash(text, 128, &prefix))
        return -1;
    memcpy(out, bytes, 16);
    *prefix_length = prefix;
    return 0;
}

int kov_util_parse_ipv4_subnet(kov_mem_stats*, const char* text, uint32_t* address, int* prefix_length) {
    SplitText parts;
    if (!address || !prefix_length || !split(text, &parts))
        return -1;
    in_addr parsed;
    int prefix;
    if (inet_pton(AF_INET, parts.address.c_str(), &parsed) != 1 || !prefix_after_slash(text, 32, &prefix)) {
        // Here text cannot be null, since split has already refused that; the return above it logs
        // nothing.
        KOV_DEBUG("invalid IPv4 subnet %s\n", text);
        return -1;
    }
    *address = parsed.s_addr;
    *prefix_length = prefix;
    return 0;
}

int kov_util_parse_ipv4_subnet(const char* text, uint32_t* address, int* prefix_length) {
    return kov_util_parse_ipv4_subnet(nullptr, text, address, prefix_length);
}

int kov_util_parse_ipv6_subnet(kov_mem_stats*, const char* text, uint8_t address[16], int* prefix_length) {
    int prefix;
    uint8_t bytes[16];
    if (!address || !prefix_length || kov_in6_addr_from_str(text, bytes, &prefix) != 0) {
        KOV_DEBUG("invalid IPv6 subnet %s\n", text ? text : "");
        return -1;
    }
    memcpy(address, bytes, 16);
    *prefix_length = prefix;
    return 0;
}

int kov_util_parse_ipv6_subnet(const char* text, uint8_t address[16], int* prefix_length) {
    return kov_util_parse_ipv6_subnet(nullptr, text, address, prefix_length);
}

// Each half is converted by itself and keeps its place. On a little-endian machine the first eight
// bytes 20 01 0d b8 00 00 00 00 become 00 00 00 00 b8 0d 01 20; on a big-endian one nothing
// changes. The memcpy calls spare the caller any alignment duty.
void kov_in6_addr_swap(uint8_t address[16]) {
    uint64_t high, low;
    memcpy(&high, address, 8);
    memcpy(&low, address + 8, 8);
    high = be64toh(high);
    low = be64toh(low);
    memcpy(address, &high, 8);
    memcpy(address + 8, &low, 8);
}

bool kov_is_address_literal(const char* text) {
    if (!text || !text[0])
        return false;
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}
