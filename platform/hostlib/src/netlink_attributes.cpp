/*
 * Reads netlink messages from byte spans in two stages: split_message checks the message header
 * and cuts off the fixed part, and walk_attributes then steps through the attribute bytes that
 * remain. The payload readers turn one attribute's bytes into a value, giving nullopt on a wrong
 * size, for which wrong_size words a refusal. The spans handed out point into the caller's buffer,
 * so they are good only while it stands.
 */
#include "netlink_attributes.h"

#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

namespace kovplatform::detail {

std::string walk_attributes(std::span<const uint8_t> bytes,
                            const std::function<std::string(uint16_t type, std::span<const uint8_t> payload)>& each) {
    while (!bytes.empty()) {
        if (bytes.size() < NLA_HDRLEN)
            return std::to_string(bytes.size()) + " bytes after the last attribute";
        nlattr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        // The lower bound also keeps the walk moving: a length of 0 would never advance, and one
        // of 1 to 3 would wrap the payload size computed below.
        if (header.nla_len < NLA_HDRLEN || header.nla_len > bytes.size())
            return "attribute " + std::to_string(header.nla_type & NLA_TYPE_MASK) + " of length " +
                   std::to_string(header.nla_len) + " in " + std::to_string(bytes.size()) + " bytes";
        const uint16_t type = header.nla_type & NLA_TYPE_MASK;
        // A length of 7 gives a 3-byte payload, and the walk then steps 8 bytes, over one byte of
        // padding.
        if (std::string refused = each(type, bytes.subspan(NLA_HDRLEN, header.nla_len - NLA_HDRLEN)); !refused.empty())
            return refused;
        // The padding after the last attribute may be left out.
        bytes = bytes.subspan(std::min<size_t>(NLA_ALIGN(header.nla_len), bytes.size()));
    }
    return {};
}

std::optional<MessageParts> split_message(std::span<const uint8_t> message, uint16_t type, size_t fixed_size,
                                          const char* name, std::string& refused) {
    nlmsghdr header;
    if (message.size() < sizeof header)
        return std::nullopt;
    std::memcpy(&header, message.data(), sizeof header);
    if (header.nlmsg_type != type)
        return std::nullopt;
    if (header.nlmsg_len > message.size() || header.nlmsg_len < NLMSG_LENGTH(fixed_size)) {
        refused = std::string(name) + " message of length " + std::to_string(header.nlmsg_len) + " in " +
                  std::to_string(message.size()) + " bytes";
        // Engaged but empty, unlike the nullopt for another type: the caller tells this from
        // success by refused, which is left untouched otherwise.
        return MessageParts{};
    }
    // The attributes start after the padded fixed part: with a fixed part of 1 byte the least
    // length is 17, but the attributes begin at 20.
    const size_t start = NLMSG_SPACE(fixed_size);
    MessageParts parts;
    parts.fixed = message.subspan(NLMSG_HDRLEN, fixed_size);
    // A message may end before that padding does; subtracting then would wrap, so attributes stays
    // empty.
    if (header.nlmsg_len > start)
        parts.attributes = message.subspan(start, header.nlmsg_len - start);
    return parts;
}

namespace {

// The bytes are copied in the order they came: a value sent in network byte order is still the
// caller's to convert.
template <typename Value>
std::optional<Value> read_exactly(std::span<const uint8_t> payload) {
    if (payload.size() != sizeof(Value))
        return std::nullopt;
    Value value;
    std::memcpy(&value, payload.data(), sizeof value);
    return value;
}

}  // namespace

std::optional<uint8_t> payload_u8(std::span<const uint8_t> payload) {
    return read_exactly<uint8_t>(payload);
}

std::optional<uint16_t> payload_u16(std::span<const uint8_t> payload) {
    return read_exactly<uint16_t>(payload);
}

std::optional<uint32_t> payload_u32(std::span<const uint8_t> payload) {
    return read_exactly<uint32_t>(payload);
}

std::optional<uint64_t> payload_u64(std::span<const uint8_t> payload) {
    return read_exactly<uint64_t>(payload);
}

std::string wrong_size(const char* name, size_t size, size_t expected) {
    return std::string(name) + " of " + std::to_string(size) + " bytes, " + std::to_string(expected) + " expected";
}

std::string attribute_text(std::span<const uint8_t> payload) {
    const auto end = std::find(payload.begin(), payload.end(), uint8_t{0});
    return std::string(payload.begin(), end);
}

}  // namespace kovplatform::detail
