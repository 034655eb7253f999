#include "kovplatform/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace kovplatform {

namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;

uint16_t read16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t read32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void write16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void write32(uint8_t* at, uint32_t value) {
    write16(at, static_cast<uint16_t>(value >> 16));
    write16(at + 2, static_cast<uint16_t>(value));
}

// Ones'-complement sum of big-endian 16-bit words, not yet folded.
uint64_t add_words(uint64_t sum, const uint8_t* bytes, size_t length) {
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += read16(bytes + i);
    if (i < length)
        sum += static_cast<uint64_t>(bytes[i]) << 8;
    return sum;
}

uint16_t fold(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The TCP checksum of a segment (its checksum field zero) with the
// pseudo-header of its IP header.
uint16_t tcp_checksum(const uint8_t* ip, bool ipv4, const uint8_t* tcp, size_t tcp_length) {
    uint64_t sum = 0;
    if (ipv4)
        sum = add_words(sum, ip + 12, 8);  // source and destination
    else
        sum = add_words(sum, ip + 8, 32);
    sum += kProtocolTcp;
    sum += tcp_length;  // fits in 32 bits: a segment is below 64 KiB
    sum = add_words(sum, tcp, tcp_length);
    return static_cast<uint16_t>(~fold(sum));
}

void set_ipv4_header_checksum(uint8_t* ip, size_t header_length) {
    write16(ip + 10, 0);
    write16(ip + 10, static_cast<uint16_t>(~fold(add_words(0, ip, header_length))));
}

}  // namespace

std::string complete_tun_checksum(std::span<uint8_t> packet, uint16_t checksum_start, uint16_t checksum_offset) {
    const size_t field = static_cast<size_t>(checksum_start) + checksum_offset;
    if (field + 2 > packet.size())
        return "checksum field at " + std::to_string(field) + " is outside the packet of " +
               std::to_string(packet.size()) + " bytes";
    // The field holds the pseudo-header's sum: the sum over the rest
    // completes it. A result of 0 goes as 0xffff, as a UDP checksum must.
    const uint16_t sum = static_cast<uint16_t>(
        ~fold(add_words(0, packet.data() + checksum_start, packet.size() - checksum_start)));
    write16(packet.data() + field, sum == 0 ? 0xffff : sum);
    return {};
}

std::string TcpSegmenter::load(const TunPacketHeader& header, std::span<const uint8_t> packet) {
    packet_ = {};
    offset_ = 0;
    index_ = 0;
    const uint8_t kind = header.gso_type & static_cast<uint8_t>(~kTunGsoEcn);
    if (kind != kTunGsoTcpV4 && kind != kTunGsoTcpV6)
        return "segmentation type " + std::to_string(kind) + " is not TCP";
    if (header.segment_size == 0)
        return "segment size 0";
    if (packet.empty())
        return "empty packet";
    const unsigned version = packet[0] >> 4;
    ipv4_ = kind == kTunGsoTcpV4;
    if (version != (ipv4_ ? 4u : 6u))
        return "IPv" + std::to_string(version) + " packet given as TCP over IPv" + (ipv4_ ? "4" : "6");
    if (ipv4_) {
        transport_ = static_cast<size_t>(packet[0] & 0x0f) * 4;
        if (transport_ < kIpv4MinHeader || packet.size() < transport_)
            return "IPv4 header of " + std::to_string(transport_) + " bytes in a packet of " +
                   std::to_string(packet.size());
        if (packet[9] != kProtocolTcp)
            return "IPv4 protocol " + std::to_string(packet[9]) + " is not TCP";
        if ((read16(packet.data() + 6) & 0x3fff) != 0)
            return "IPv4 fragment";
    } else {
        transport_ = kIpv6Header;
        if (packet.size() < transport_)
            return "IPv6 header cut short";
        if (packet[6] != kProtocolTcp)
            return "IPv6 next header " + std::to_string(packet[6]) + " is not TCP";
    }
    if (packet.size() < transport_ + kTcpMinHeader)
        return "TCP header cut short";
    const size_t tcp_header = static_cast<size_t>(packet[transport_ + 12] >> 4) * 4;
    if (tcp_header < kTcpMinHeader || packet.size() < transport_ + tcp_header)
        return "TCP header of " + std::to_string(tcp_header) + " bytes in a packet of " +
               std::to_string(packet.size());
    headers_ = transport_ + tcp_header;
    if (packet.size() == headers_)
        return "super-packet without payload";
    segment_size_ = header.segment_size;
    packet_ = packet;
    offset_ = headers_;
    return {};
}

size_t TcpSegmenter::next(std::span<uint8_t> out) {
    if (!pending())
        return 0;
    const size_t payload = std::min(segment_size_, packet_.size() - offset_);
    const size_t length = headers_ + payload;
    if (out.size() < length)
        return 0;
    uint8_t* segment = out.data();
    std::memcpy(segment, packet_.data(), headers_);
    std::memcpy(segment + headers_, packet_.data() + offset_, payload);
    const bool first = index_ == 0;
    const bool last = offset_ + payload == packet_.size();
    if (ipv4_) {
        write16(segment + 2, static_cast<uint16_t>(length));
        write16(segment + 4, static_cast<uint16_t>(read16(packet_.data() + 4) + index_));
        set_ipv4_header_checksum(segment, transport_);
    } else {
        write16(segment + 4, static_cast<uint16_t>(length - kIpv6Header));
    }
    uint8_t* tcp = segment + transport_;
    write32(tcp + 4, read32(packet_.data() + transport_ + 4) + static_cast<uint32_t>(offset_ - headers_));
    if (!last)
        tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first)
        tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
    write16(tcp + 16, 0);
    write16(tcp + 16, tcp_checksum(segment, ipv4_, tcp, length - transport_));
    offset_ += payload;
    ++index_;
    return length;
}

}  // namespace kovplatform
