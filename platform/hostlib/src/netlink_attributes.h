#pragma once
// The attributes of a netlink message, walked without reading past it. A
// message comes from the kernel, but it is read like any outside input:
// every length is checked before a byte is taken.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kovplatform::detail {

// Walks the attributes that fill bytes, in order, handing each one's type
// (its flag bits cleared) and payload to each. The walk stops at the first
// refusal: an attribute shorter than its own header or longer than what is
// left, bytes left over after the last one, or a non-empty text that each
// returns. Returns that refusal; empty when every attribute was taken.
std::string walk_attributes(std::span<const uint8_t> bytes,
                            const std::function<std::string(uint16_t type, std::span<const uint8_t> payload)>& each);

// A message of the type split into its fixed part and the bytes of its
// attributes.
struct MessageParts {
    std::span<const uint8_t> fixed;  // of the size asked for
    std::span<const uint8_t> attributes;
};

// nullopt when the message is of another type (or shorter than a netlink
// header). A message of the type whose length says less than the header
// and the fixed part, or more than its bytes, gives empty parts and the
// refusal in refused ("NAME message of length L in N bytes").
std::optional<MessageParts> split_message(std::span<const uint8_t> message, uint16_t type, size_t fixed_size,
                                          const char* name, std::string& refused);

// A payload of exactly the value's size, read without alignment; nullopt
// when the size differs.
std::optional<uint8_t> payload_u8(std::span<const uint8_t> payload);
std::optional<uint16_t> payload_u16(std::span<const uint8_t> payload);
std::optional<uint32_t> payload_u32(std::span<const uint8_t> payload);
std::optional<uint64_t> payload_u64(std::span<const uint8_t> payload);
// A text attribute's text, up to its terminating zero (all of it when it
// has none).
std::string attribute_text(std::span<const uint8_t> payload);

// The refusal of a payload of the wrong size: "NAME of N bytes, M expected".
std::string wrong_size(const char* name, size_t size, size_t expected);

}  // namespace kovplatform::detail
