/*
 * Cuts address texts out of a gateway's answer at fixed offsets and accepts them only if they
 * parse. Two tables describe the fields; the reader first checks the answer's length and ending,
 * then runs each table row through the same field check, taking the IPv6 table only for the one
 * length that has those fields. Results gather in a local object and reach the caller only once
 * every check has passed.
 */
#include "tunnel/kov_ssl_balanced_answer.h"

#include <arpa/inet.h>

#include "kov_log.h"
#include "tunnel/kov_ssl_tunnel_frame.h"
#include "kovplatform/printable_text.h"

namespace {

// One table row: where the text lies in the answer, the family it must parse as, and the result
// member it goes to.
struct Field {
    const char* name;
    size_t offset, length;
    int family;
    std::string KovSslBalancedAnswer::*out;
};

const Field kIpv4Fields[] = {
    {"virtual IPv4 address", 4, 15, AF_INET, &KovSslBalancedAnswer::vip},
    {"in-tunnel gateway IPv4 address", 19, 15, AF_INET, &KovSslBalancedAnswer::innerGatewayIp},
};
const Field kIpv6Fields[] = {
    {"virtual IPv6 address", 98, 39, AF_INET6, &KovSslBalancedAnswer::vip6},
    {"in-tunnel gateway IPv6 address", 137, 39, AF_INET6, &KovSslBalancedAnswer::innerGatewayIpv6},
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The field's text: up to a NUL, without trailing blanks.
std::string field_text(std::string_view answer, const Field& field) {
    // substr throws if the offset lies past the end, so the caller must have checked the answer's
    // length.
    std::string_view text = answer.substr(field.offset, field.length);
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    // Only trailing blanks go; a leading one stays in the text and makes inet_pton refuse it.
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// An empty field passes and is stored as an empty string. Sixteen bytes hold an address of either
// family; the parsed bytes are discarded, as only the text is kept.
bool read_field(std::string_view answer, const Field& field, KovSslBalancedAnswer& into) {
    std::string text = field_text(answer, field);
    unsigned char address[16];
    if (!text.empty() && inet_pton(field.family, text.c_str(), address) != 1) {
        KOV_ERROR("load-balanced SSL tunnel answer refused: its %s '%s' is no address\n", field.name,
                  kovplatform::printable_text(text).c_str());
        return false;
    }
    into.*field.out = std::move(text);
    return true;
}

}  // namespace

bool kov_ssl_balanced_answer_read(std::string_view answer, KovSslBalancedAnswer* out) {
    // sizeof counts the terminating NUL, hence 13 - 1 = 12. The IPv4 fields end at 19 + 15 = 34,
    // so the shortest accepted answer has 46 bytes, and the start marker cannot overlap them.
    const size_t start = sizeof KOV_SSL_TUNNEL_START - 1;
    const size_t fields = kIpv4Fields[1].offset + kIpv4Fields[1].length;
    if (!out || answer.size() < fields + start || answer.substr(answer.size() - start) != KOV_SSL_TUNNEL_START) {
        KOV_ERROR("load-balanced SSL tunnel answer of %u bytes refused: it holds no addresses before its start\n",
                  static_cast<unsigned>(answer.size()));
        return false;
    }
    KovSslBalancedAnswer read;
    for (const Field& field : kIpv4Fields)
        if (!read_field(answer, field, read))
            return false;
    // The last IPv6 field ends at 137 + 39 = 176, and 12 bytes of marker make 188, so this exact
    // length also keeps the IPv6 offsets in range.
    read.hasIpv6 = answer.size() == KOV_SSL_BALANCED_ANSWER_IPV6;
    if (read.hasIpv6) {
        for (const Field& field : kIpv6Fields)
            if (!read_field(answer, field, read))
                return false;
    }
    // Without the IPv6 form vip6 was never filled, so the IPv4 address is then required.
    if (read.vip.empty() && read.vip6.empty()) {
        KOV_ERROR("load-balanced SSL tunnel answer refused: it gives the client no virtual address\n");
        return false;
    }
    *out = std::move(read);
    return true;
}
