// DHCP messages: the checks, the option parser and the reply builders.
#include <cstring>

#include "tunnel/kov_dhcp_server.h"
#include "kov_log.h"

namespace {

const uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};

}  // namespace

// The kind decides how kov_dhcp_parse_options reads a code. An INTEGER longer than four bytes
// fails the whole message, while an UNKNOWN code is logged and skipped, so moving a code between
// the groups changes which messages are accepted.
kov_dhcp_option_kind kov_dhcp_option_kind_of(uint8_t code) {
    switch (code) {
    case 0:
    case 255:
        // PAD and END are single bytes without a length. The parser steps over both, so zero
        // padding behind END is read as a run of PADs.
        return KOV_DHCP_KIND_NO_LENGTH;
    case 1:
    case 3:
    case 50:
    case 51:
    case 53:
    case 54:
    case 116:
        return KOV_DHCP_KIND_INTEGER;
    case 6:
    case 12:
    case 15:
    case 41:
    case 44:
    case 55:
    case 60:
    case 61:
    case 69:
    case 70:
    case 81:
        return KOV_DHCP_KIND_DATA;
    default:
        return KOV_DHCP_KIND_UNKNOWN;
    }
}

int kov_dhcp_packet_sanity_check(const uint8_t* message, uint32_t length) {
    // Must come first: the checks below read bytes 0, 10 and 11 without looking at the length
    // again.
    if (!message || length <= KOV_DHCP_FIXED_LENGTH) {
        KOV_DEBUG("message too short %u\n", length);
        return -1;
    }
    if (message[0] != 1 && message[0] != 2) {
        KOV_DEBUG("wrong opcode %u\n", message[0]);
        return -1;
    }
    // Only the broadcast bit, the top bit of the flags, may be set: 0x80 0x00 passes, 0x80 0x01 is
    // refused.
    if ((message[10] & 0x7f) != 0 || message[11] != 0) {
        KOV_DEBUG("invalid flags 0x%02x, 0x%02x\n", message[10], message[11]);
        return -1;
    }
    // The length test also protects the memcmp, which would otherwise read past a message of 237
    // to 239 bytes. Exactly 240 bytes is refused too, as no option could follow.
    if (length <= KOV_DHCP_OPTIONS_OFFSET || std::memcmp(message + KOV_DHCP_FIXED_LENGTH, kCookie, 4) != 0) {
        const uint8_t* c = message + KOV_DHCP_FIXED_LENGTH;
        const uint32_t have = length - KOV_DHCP_FIXED_LENGTH;
        KOV_DEBUG("invalid option cookie 0x%02x 0x%02x 0x%02x 0x%02x\n", have > 0 ? c[0] : 0, have > 1 ? c[1] : 0,
                  have > 2 ? c[2] : 0, have > 3 ? c[3] : 0);
        return -1;
    }
    return 0;
}

int kov_dhcp_parse_options(const uint8_t* area, uint32_t length, kov_dhcp_options* out) {
    // An option that never arrives therefore reads as present 0 and value 0, which callers rely
    // on.
    std::memset(out, 0, sizeof *out);
    uint32_t pos = 0;
    while (pos < length) {
        const uint8_t code = area[pos];
        const kov_dhcp_option_kind kind = kov_dhcp_option_kind_of(code);
        if (kind == KOV_DHCP_KIND_NO_LENGTH) {
            ++pos;
            continue;
        }
        // The length byte must not be the last byte, and the value must end
        // before the area does.
        if (pos + 1 >= length || pos + 2 + area[pos + 1] >= length) {
            // For the area 53 1 1 255 the test is 3 >= 4 and the option is taken. Without the
            // closing 255 it is 3 >= 3, and the message is refused.
            KOV_ERROR("invalid options length\n");
            return -1;
        }
        const uint8_t size = area[pos + 1];
        const uint8_t* value = area + pos + 2;
        // Moves on before the option is handled, so each continue below already stands at the next
        // code.
        pos += 2u + size;
        kov_dhcp_option& option = out->option[code];
        if (kind == KOV_DHCP_KIND_UNKNOWN) {
            KOV_WARN("unknown options %u\n", code);
            continue;
        }
        // A repeated option is no error: the last one wins.
        if (option.present)
            KOV_WARN("has seen option %u\n", code);
        // Resetting value to 0 matters for a repeated integer option, whose bytes would otherwise
        // be shifted in behind the old ones.
        option = kov_dhcp_option{static_cast<uint8_t>(kind), size, 1, 0, nullptr};
        if (kind == KOV_DHCP_KIND_DATA) {
            // Points into the message and has no terminator: use it with option.length, and not
            // after the message buffer is gone.
            option.data = value;
            continue;
        }
        if (size > 4) {
            KOV_ERROR("invalid integer option length %u\n", size);
            return -1;
        }
        // Most significant byte first: 192 168 1 10 becomes 0xC0A8010A, an address in host order.
        // An empty value leaves 0.
        for (uint8_t i = 0; i < size; ++i)
            option.value = option.value << 8 | value[i];
    }
    return 0;
}

int kov_dhcp_parse_packet(const uint8_t* message, uint32_t length, kov_dhcp_options* out) {
    if (kov_dhcp_packet_sanity_check(message, length) != 0) {
        KOV_ERROR("kov_dhcp_packet_sanity_check() failed\n");
        return -1;
    }
    // The subtraction cannot wrap, because the sanity check has refused 240 bytes or fewer.
    if (kov_dhcp_parse_options(message + KOV_DHCP_OPTIONS_OFFSET, length - KOV_DHCP_OPTIONS_OFFSET, out) != 0) {
        KOV_ERROR("kov_dhcp_parse_options() failed\n");
        return -1;
    }
    if (!out->option[KOV_DHCP_OPTION_MESSAGE_TYPE].present) {
        KOV_ERROR("message type option is not present\n");
        return -1;
    }
    return 0;
}

int kov_dhcp_append_option(uint8_t* message, uint32_t space, uint32_t* used, uint8_t code, const void* value,
                           uint8_t length) {
    // The first test keeps the unsigned subtraction from wrapping. On failure neither the message
    // nor *used changes, so the caller still has a consistent reply.
    if (*used > space || space - *used < 2u + length) {
        KOV_ERROR("not enough buffer for option %u\n", code);
        return -1;
    }
    message[*used] = code;
    message[*used + 1] = length;
    if (length)
        std::memcpy(message + *used + 2, value, length);
    *used += 2u + length;
    return 0;
}

int kov_dhcp_append_ip_array(uint8_t* message, uint32_t space, uint32_t* used, uint8_t code, const uint32_t* addresses,
                             uint32_t count) {
    uint8_t value[4 * 4];
    uint32_t n = 0;
    // Copies the addresses as they lie in memory, so they must already be in network byte order.
    // At most four are taken, which is what value can hold.
    for (; n < count && n < 4 && addresses[n] != 0; ++n)
        std::memcpy(value + 4 * n, &addresses[n], 4);
    // Leaves the option out altogether instead of sending one of length 0.
    if (n == 0)
        return 0;
    if (kov_dhcp_append_option(message, space, used, code, value, static_cast<uint8_t>(4 * n)) != 0) {
        KOV_ERROR("kov_dhcp_append_option(%u) failed\n", code);
        return -1;
    }
    return 0;
}

int kov_check_packet_length(uint8_t* message, uint32_t space, uint32_t* used) {
    if (*used >= KOV_DHCP_MIN_REPLY)
        return 0;
    if (space < KOV_DHCP_MIN_REPLY) {
        KOV_ERROR("not enough buffer\n");
        return -1;
    }
    // The zeros read as PAD options and also overwrite whatever the caller's buffer held there.
    std::memset(message + *used, 0, KOV_DHCP_MIN_REPLY - *used);
    *used = KOV_DHCP_MIN_REPLY;
    return 0;
}

int kov_dhcp_fill_reply_msg(const uint8_t* request, uint8_t* message, uint32_t space, uint8_t type) {
    if (space <= KOV_DHCP_FIXED_LENGTH) {
        KOV_ERROR("not enough buffer for msg\n");
        return -1;
    }
    // Clears the fields not copied from the request, among them the client address, yiaddr and the
    // server and file names. Bytes 0 to 2 are set just below.
    std::memset(message + 3, 0, KOV_DHCP_FIXED_LENGTH - 3);
    // A BOOTP reply (2) for Ethernet (1) with hardware addresses of 6 bytes.
    message[0] = 2;
    message[1] = 1;
    message[2] = 6;
    std::memcpy(message + 4, request + 4, 8);     // transaction id, seconds, flags
    std::memcpy(message + 24, request + 24, 20);  // relay address, client hardware address
    if (space <= KOV_DHCP_OPTIONS_OFFSET) {
        KOV_ERROR("not enough buffer for cookie\n");
        return -1;
    }
    std::memcpy(message + KOV_DHCP_FIXED_LENGTH, kCookie, 4);
    uint32_t used = KOV_DHCP_OPTIONS_OFFSET;
    if (space <= KOV_DHCP_OPTIONS_OFFSET + 2 ||
        kov_dhcp_append_option(message, space, &used, KOV_DHCP_OPTION_MESSAGE_TYPE, &type, 1) != 0) {
        if (space <= KOV_DHCP_OPTIONS_OFFSET + 2)
            KOV_ERROR("not enough buffer for option %u\n", KOV_DHCP_OPTION_MESSAGE_TYPE);
        KOV_ERROR("kov_dhcp_append_option(MESSAGE_TYPE) failed\n");
        return -1;
    }
    // 240 bytes up to the options plus 3 for the message type; the caller appends from here.
    return static_cast<int>(used);
}
