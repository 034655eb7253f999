#include "kovplatform/tun_offload.h"

#include <algorithm>
#include <cstring>
#include "kovplatform/byte_order.h"

namespace kovplatform {

namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;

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

// The sum of the TCP pseudo-header: addresses, protocol, length.
uint64_t pseudo_header_sum(const uint8_t* ip, bool ipv4, size_t transport_length) {
    uint64_t sum = ipv4 ? add_words(0, ip + 12, 8) : add_words(0, ip + 8, 32);
    return sum + kProtocolTcp + transport_length;
}

// The TCP checksum of a segment (its checksum field zero) with the
// pseudo-header of its IP header.
uint16_t tcp_checksum(const uint8_t* ip, bool ipv4, const uint8_t* tcp, size_t tcp_length) {
    return static_cast<uint16_t>(~fold(add_words(pseudo_header_sum(ip, ipv4, tcp_length), tcp, tcp_length)));
}

void set_ipv4_header_checksum(uint8_t* ip, size_t header_length) {
    write16(ip + 10, 0);
    write16(ip + 10, static_cast<uint16_t>(~fold(add_words(0, ip, header_length))));
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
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

bool TcpRun::parse(std::span<const uint8_t> packet, Segment& segment) {
    if (packet.empty())
        return false;
    const uint8_t* ip = packet.data();
    segment.ipv4 = ip[0] >> 4 == 4;
    if (segment.ipv4) {
        // Options, fragments and damaged headers are left to the device.
        segment.transport = kIpv4MinHeader;
        if (packet.size() < kIpv4MinHeader || ip[0] != 0x45 || read16(ip + 2) != packet.size() || ip[9] != kProtocolTcp ||
            (read16(ip + 6) & 0x3fff) != 0 || fold(add_words(0, ip, kIpv4MinHeader)) != 0xffff)
            return false;
    } else {
        segment.transport = kIpv6Header;
        if (ip[0] >> 4 != 6 || packet.size() < kIpv6Header || ip[6] != kProtocolTcp ||
            read16(ip + 4) + kIpv6Header != packet.size())
            return false;
    }
    if (packet.size() < segment.transport + kTcpMinHeader)
        return false;
    const uint8_t* tcp = ip + segment.transport;
    segment.headers = segment.transport + static_cast<size_t>(tcp[12] >> 4) * 4;
    if (segment.headers < segment.transport + kTcpMinHeader || segment.headers >= packet.size())
        return false;
    segment.payload = packet.size() - segment.headers;
    segment.flags = tcp[13];
    segment.sequence = read32(tcp + 4);
    constexpr uint8_t kAck = 0x10;
    if (!(segment.flags & kAck) || (segment.flags & ~(kAck | kTcpPsh)) != 0)
        return false;
    const size_t tcp_length = packet.size() - segment.transport;
    return fold(add_words(pseudo_header_sum(ip, segment.ipv4, tcp_length), tcp, tcp_length)) == 0xffff;
}

bool TcpRun::open(std::span<const uint8_t> packet) {
    packets_ = 0;
    if (!parse(packet, first_))
        return false;
    first_packet_ = packet;
    last_ = first_;
    packets_ = 1;
    payload_total_ = first_.payload;
    return true;
}

// The header bytes that may differ between segments of one flow are the
// lengths, the identification, the checksums, the sequence number and
// PSH; every other byte must be the first packet's.
bool TcpRun::continues(std::span<const uint8_t> packet, const Segment& next) const {
    const std::span<const uint8_t> first = first_packet_;
    if (next.ipv4 != first_.ipv4 || next.headers != first_.headers)
        return false;
    const bool ip_same = first_.ipv4 ? same_bytes(first, packet, 0, 2) && same_bytes(first, packet, 6, 10) &&
                                           same_bytes(first, packet, 12, 20)
                                     : same_bytes(first, packet, 0, 4) && same_bytes(first, packet, 6, 40);
    const size_t t = first_.transport;
    return ip_same && same_bytes(first, packet, t, t + 4) && same_bytes(first, packet, t + 8, t + 13) &&
           same_bytes(first, packet, t + 14, t + 16) && same_bytes(first, packet, t + 18, first_.headers) &&
           next.sequence == last_.sequence + static_cast<uint32_t>(last_.payload);
}

bool TcpRun::join(std::span<const uint8_t> packet) {
    if (packets_ == 0 || packets_ == kMaxPackets || (last_.flags & kTcpPsh) || last_.payload < first_.payload)
        return false;
    Segment next;
    if (!parse(packet, next) || next.payload > first_.payload ||
        first_.headers + payload_total_ + next.payload > 0xffff || !continues(packet, next))
        return false;
    last_ = next;
    ++packets_;
    payload_total_ += next.payload;
    return true;
}

size_t TcpRun::headers(TunPacketHeader& device, std::span<uint8_t> headers) const {
    const size_t length = first_.headers;
    if (packets_ == 0 || headers.size() < length)
        return 0;
    uint8_t* out = headers.data();
    std::memcpy(out, first_packet_.data(), length);
    const size_t total = length + payload_total_;
    if (first_.ipv4) {
        write16(out + 2, static_cast<uint16_t>(total));
        set_ipv4_header_checksum(out, first_.transport);
    } else {
        write16(out + 4, static_cast<uint16_t>(total - kIpv6Header));
    }
    uint8_t* tcp = out + first_.transport;
    tcp[13] = static_cast<uint8_t>(first_.flags | (last_.flags & kTcpPsh));
    // The device completes each segment's checksum from the pseudo-header's
    // sum over the whole run.
    write16(tcp + 16, fold(pseudo_header_sum(out, first_.ipv4, total - first_.transport)));
    device = TunPacketHeader{};
    device.flags = kTunNeedsChecksum;
    device.gso_type = first_.ipv4 ? kTunGsoTcpV4 : kTunGsoTcpV6;
    device.header_length = static_cast<uint16_t>(length);
    device.segment_size = static_cast<uint16_t>(first_.payload);
    device.checksum_start = static_cast<uint16_t>(first_.transport);
    device.checksum_offset = 16;
    return length;
}

}  // namespace kovplatform
