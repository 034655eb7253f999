#pragma once
// Netlink messages made byte by byte, as the kernel lays them out: the
// header, a fixed part and attributes, each padded to four bytes. The
// parts may be given any lengths, so that a test can make a message the
// kernel would never send.
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kovtest {

class NetlinkMessage {
public:
    template <typename Fixed>
    NetlinkMessage(uint16_t type, const Fixed& fixed) : bytes_(NLMSG_HDRLEN) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        std::memcpy(bytes_.data(), &header, sizeof header);
        append(&fixed, sizeof fixed);
        pad();
    }
    // An attribute of that type with the payload, padded.
    NetlinkMessage& attribute(uint16_t type, const void* payload, size_t size) {
        nlattr header{static_cast<uint16_t>(NLA_HDRLEN + size), type};
        append(&header, sizeof header);
        append(payload, size);
        pad();
        return *this;
    }
    NetlinkMessage& attribute(uint16_t type, std::initializer_list<uint8_t> payload) {
        const std::vector<uint8_t> bytes(payload);
        return attribute(type, bytes.data(), bytes.size());
    }
    template <typename Value>
    NetlinkMessage& value(uint16_t type, Value value) {
        return attribute(type, &value, sizeof value);
    }
    // A NUL-terminated text.
    NetlinkMessage& text(uint16_t type, const std::string& text) { return attribute(type, text.c_str(), text.size() + 1); }
    // Raw bytes after what is there.
    NetlinkMessage& raw(std::initializer_list<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    // The message, its length field set to its size (or to length).
    std::vector<uint8_t> bytes(int64_t length = -1) const {
        std::vector<uint8_t> out = bytes_;
        const uint32_t value = length < 0 ? static_cast<uint32_t>(out.size()) : static_cast<uint32_t>(length);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    }

private:
    void append(const void* data, size_t size) {
        const auto* from = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), from, from + size);
    }
    void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }
    std::vector<uint8_t> bytes_;
};

// What the parser makes of the message in a buffer of exactly its size, so
// that a read past it is caught (AddressSanitizer).
template <typename Parser>
auto parse_exactly(Parser parser, const std::vector<uint8_t>& message) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[message.size()]);
    std::copy(message.begin(), message.end(), exact.get());
    return parser(std::span<const uint8_t>(exact.get(), message.size()));
}

}  // namespace kovtest
