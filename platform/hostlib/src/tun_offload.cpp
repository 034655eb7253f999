#include "kovplatform/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include "kovplatform/byte_order.h"

namespace kovplatform {

namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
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

uint16_t fold(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Ones'-complement sum of the bytes as big-endian 16-bit words, added to
// sum (the result not yet folded). The sum does not depend on the order of
// the bytes in a word but for a swap of its own two bytes, so the bytes
// are added eight at a time in the machine's order and the folded result
// is swapped where the machine is little-endian: a packet's checksum costs
// an eighth of the additions.
uint64_t add_words(uint64_t sum, const uint8_t* bytes, size_t length) {
    uint64_t native = 0;  // of 32-bit halves: no overflow below 2^32 of them
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        native += (word >> 32) + (word & 0xffffffff);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        native += word;
    }
    if (i < length) {
        const uint8_t last[2] = {bytes[i], 0};  // an odd byte is the high one of its word
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        native += word;
    }
    uint16_t folded = fold(native);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    return sum + folded;
}

// The sum of the pseudo-header: addresses, protocol, length.
uint64_t pseudo_header_sum(const uint8_t* ip, bool ipv4, size_t transport_length, uint8_t protocol = kProtocolTcp) {
    uint64_t sum = ipv4 ? add_words(0, ip + 12, 8) : add_words(0, ip + 8, 32);
    return sum + protocol + transport_length;
}

// The transport checksum of a packet (its checksum field zero) with the
// pseudo-header of its IP header.
uint16_t transport_checksum(const uint8_t* ip, bool ipv4, const uint8_t* transport, size_t transport_length,
                            uint8_t protocol = kProtocolTcp) {
    return static_cast<uint16_t>(
        ~fold(add_words(pseudo_header_sum(ip, ipv4, transport_length, protocol), transport, transport_length)));
}

// True when the transport header and payload sum right with the
// pseudo-header.
bool transport_checksum_right(const uint8_t* ip, bool ipv4, size_t transport_length, uint8_t protocol,
                              const uint8_t* transport) {
    return fold(add_words(pseudo_header_sum(ip, ipv4, transport_length, protocol), transport, transport_length)) ==
           0xffff;
}

void set_ipv4_header_checksum(uint8_t* ip, size_t header_length) {
    write16(ip + 10, 0);
    write16(ip + 10, static_cast<uint16_t>(~fold(add_words(0, ip, header_length))));
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// The IP fields two packets of one flow share: all but the lengths, the
// identification and the header checksum.
bool same_ip_fields(std::span<const uint8_t> a, std::span<const uint8_t> b, bool ipv4) {
    return ipv4 ? same_bytes(a, b, 0, 2) && same_bytes(a, b, 6, 10) && same_bytes(a, b, 12, 20)
                : same_bytes(a, b, 0, 4) && same_bytes(a, b, 6, 40);
}

// Where the transport header of a super-packet's IP header starts; an
// empty text, else why the packet is refused.
std::string locate_transport(std::span<const uint8_t> packet, bool ipv4, uint8_t protocol, const char* name,
                             size_t& transport) {
    if (ipv4) {
        transport = static_cast<size_t>(packet[0] & 0x0f) * 4;
        if (transport < kIpv4MinHeader || packet.size() < transport)
            return "IPv4 header of " + std::to_string(transport) + " bytes in a packet of " +
                   std::to_string(packet.size());
        if (packet[9] != protocol)
            return "IPv4 protocol " + std::to_string(packet[9]) + " is not " + name;
        if ((read16(packet.data() + 6) & 0x3fff) != 0)
            return "IPv4 fragment";
        return {};
    }
    transport = kIpv6Header;
    if (packet.size() < transport)
        return "IPv6 header cut short";
    if (packet[6] != protocol)
        return "IPv6 next header " + std::to_string(packet[6]) + " is not " + name;
    return {};
}

// The IP header of one piece of a super-packet: its length and (IPv4) the
// identification counted up by its index and the header checksum.
void set_piece_ip_header(uint8_t* piece, std::span<const uint8_t> whole, bool ipv4, size_t ip_header, size_t length,
                         uint16_t index) {
    if (ipv4) {
        write16(piece + 2, static_cast<uint16_t>(length));
        write16(piece + 4, static_cast<uint16_t>(read16(whole.data() + 4) + index));
        set_ipv4_header_checksum(piece, ip_header);
    } else {
        write16(piece + 4, static_cast<uint16_t>(length - kIpv6Header));
    }
}

// A packet that may join a run: a plain IP header of its version (IPv4: no
// options, no fragment, length and header checksum right) over protocol.
// Its IP header length, or 0.
size_t plain_ip_header(std::span<const uint8_t> packet, uint8_t protocol, bool& ipv4) {
    if (packet.empty())
        return 0;
    const uint8_t* ip = packet.data();
    ipv4 = ip[0] >> 4 == 4;
    if (ipv4)
        return packet.size() >= kIpv4MinHeader && ip[0] == 0x45 && read16(ip + 2) == packet.size() &&
                       ip[9] == protocol && (read16(ip + 6) & 0x3fff) == 0 &&
                       fold(add_words(0, ip, kIpv4MinHeader)) == 0xffff
                   ? kIpv4MinHeader
                   : 0;
    return ip[0] >> 4 == 6 && packet.size() >= kIpv6Header && ip[6] == protocol &&
                   read16(ip + 4) + kIpv6Header == packet.size()
               ? kIpv6Header
               : 0;
}

// The IP header of a run's whole: its length over the run, (IPv4) its
// header checksum.
void set_run_ip_header(uint8_t* out, bool ipv4, size_t total) {
    if (ipv4) {
        write16(out + 2, static_cast<uint16_t>(total));
        set_ipv4_header_checksum(out, kIpv4MinHeader);
    } else {
        write16(out + 4, static_cast<uint16_t>(total - kIpv6Header));
    }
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

void SuperPacketCut::reset() {
    packet_ = {};
    offset_ = 0;
    index_ = 0;
}

std::string SuperPacketCut::take(std::span<const uint8_t> packet, uint16_t segment_size) {
    if (packet.size() == headers_)
        return "super-packet without payload";
    segment_size_ = segment_size;
    packet_ = packet;
    offset_ = headers_;
    return {};
}

size_t SuperPacketCut::copy_next(std::span<uint8_t> out, size_t& payload) const {
    if (!pending())
        return 0;
    payload = std::min(segment_size_, packet_.size() - offset_);
    const size_t length = headers_ + payload;
    if (out.size() < length)
        return 0;
    std::memcpy(out.data(), packet_.data(), headers_);
    std::memcpy(out.data() + headers_, packet_.data() + offset_, payload);
    set_piece_ip_header(out.data(), packet_, ipv4_, transport_, length, index_);
    return length;
}

std::string TcpSegmenter::load(const TunPacketHeader& header, std::span<const uint8_t> packet) {
    reset();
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
    const std::string refused = locate_transport(packet, ipv4_, kProtocolTcp, "TCP", transport_);
    if (!refused.empty())
        return refused;
    if (packet.size() < transport_ + kTcpMinHeader)
        return "TCP header cut short";
    const size_t tcp_header = static_cast<size_t>(packet[transport_ + 12] >> 4) * 4;
    if (tcp_header < kTcpMinHeader || packet.size() < transport_ + tcp_header)
        return "TCP header of " + std::to_string(tcp_header) + " bytes in a packet of " +
               std::to_string(packet.size());
    headers_ = transport_ + tcp_header;
    return take(packet, header.segment_size);
}

size_t TcpSegmenter::next(std::span<uint8_t> out) {
    size_t payload = 0;
    const size_t length = copy_next(out, payload);
    if (length == 0)
        return 0;
    uint8_t* segment = out.data();
    const bool first = index_ == 0;
    const bool last = offset_ + payload == packet_.size();
    uint8_t* tcp = segment + transport_;
    write32(tcp + 4, read32(packet_.data() + transport_ + 4) + static_cast<uint32_t>(offset_ - headers_));
    if (!last)
        tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first)
        tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
    write16(tcp + 16, 0);
    write16(tcp + 16, transport_checksum(segment, ipv4_, tcp, length - transport_));
    advance(payload);
    return length;
}

bool FlowRun::begin(std::span<const uint8_t> packet, const Piece* first) {
    packets_ = 0;
    if (!first)
        return false;
    first_packet_ = packet;
    first_ = *first;
    last_ = first_;
    packets_ = 1;
    payload_total_ = first_.payload;
    return true;
}

bool FlowRun::fits(const Piece& next) const {
    return packets_ != 0 && packets_ < kMaxPackets && last_.payload == first_.payload &&
           next.ipv4 == first_.ipv4 && next.headers == first_.headers && next.payload <= first_.payload &&
           first_.headers + payload_total_ + next.payload <= 0xffff;
}

size_t FlowRun::run_headers(TunPacketHeader& device, uint8_t gso_type, uint16_t checksum_offset,
                            std::span<uint8_t> headers) const {
    const size_t length = first_.headers;
    if (packets_ == 0 || headers.size() < length)
        return 0;
    std::memcpy(headers.data(), first_packet_.data(), length);
    set_run_ip_header(headers.data(), first_.ipv4, length + payload_total_);
    device = TunPacketHeader{};
    device.flags = kTunNeedsChecksum;
    device.gso_type = gso_type;
    device.header_length = static_cast<uint16_t>(length);
    device.segment_size = static_cast<uint16_t>(first_.payload);
    device.checksum_start = static_cast<uint16_t>(first_.transport);
    device.checksum_offset = checksum_offset;
    return length;
}

void FlowRun::add(const Piece& next) {
    last_ = next;
    ++packets_;
    payload_total_ += next.payload;
}

bool TcpRun::parse(std::span<const uint8_t> packet, Piece& segment) {
    // Options, fragments and damaged headers are left to the device.
    segment.transport = plain_ip_header(packet, kProtocolTcp, segment.ipv4);
    if (segment.transport == 0)
        return false;
    const uint8_t* ip = packet.data();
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
    return transport_checksum_right(ip, segment.ipv4, packet.size() - segment.transport, kProtocolTcp, tcp);
}

bool TcpRun::open(std::span<const uint8_t> packet) {
    Piece first;
    return begin(packet, parse(packet, first) ? &first : nullptr);
}

// The header bytes that may differ between segments of one flow are the
// lengths, the identification, the checksums, the sequence number and
// PSH; every other byte must be the first packet's.
bool TcpRun::continues(std::span<const uint8_t> packet, const Piece& next) const {
    const std::span<const uint8_t> first = first_packet_;
    const bool ip_same = same_ip_fields(first, packet, first_.ipv4);
    const size_t t = first_.transport;
    return ip_same && same_bytes(first, packet, t, t + 4) && same_bytes(first, packet, t + 8, t + 13) &&
           same_bytes(first, packet, t + 14, t + 16) && same_bytes(first, packet, t + 18, first_.headers) &&
           next.sequence == last_.sequence + static_cast<uint32_t>(last_.payload);
}

bool TcpRun::join(std::span<const uint8_t> packet) {
    if (packets_ == 0 || (last_.flags & kTcpPsh))
        return false;
    Piece next;
    if (!parse(packet, next) || !fits(next) || !continues(packet, next))
        return false;
    add(next);
    return true;
}

size_t TcpRun::headers(TunPacketHeader& device, std::span<uint8_t> headers) const {
    const size_t length = run_headers(device, first_.ipv4 ? kTunGsoTcpV4 : kTunGsoTcpV6, 16, headers);
    if (length == 0)
        return 0;
    uint8_t* tcp = headers.data() + first_.transport;
    tcp[13] = static_cast<uint8_t>(first_.flags | (last_.flags & kTcpPsh));
    // The device completes each segment's checksum from the pseudo-header's
    // sum over the whole run.
    write16(tcp + 16, fold(pseudo_header_sum(headers.data(), first_.ipv4, length + payload_total_ - first_.transport)));
    return length;
}

std::string UdpSegmenter::load(const TunPacketHeader& header, std::span<const uint8_t> packet) {
    reset();
    if (header.gso_type != kTunGsoUdpL4)
        return "segmentation type " + std::to_string(header.gso_type) + " is not UDP";
    if (header.segment_size == 0)
        return "segment size 0";
    if (packet.empty())
        return "empty packet";
    const unsigned version = packet[0] >> 4;
    if (version != 4 && version != 6)
        return "IP version " + std::to_string(version);
    ipv4_ = version == 4;
    const std::string refused = locate_transport(packet, ipv4_, kProtocolUdp, "UDP", transport_);
    if (!refused.empty())
        return refused;
    headers_ = transport_ + kUdpHeader;
    if (packet.size() < headers_)
        return "UDP header cut short";
    return take(packet, header.segment_size);
}

size_t UdpSegmenter::next(std::span<uint8_t> out) {
    size_t payload = 0;
    const size_t length = copy_next(out, payload);
    if (length == 0)
        return 0;
    uint8_t* datagram = out.data();
    uint8_t* udp = datagram + transport_;
    write16(udp + 4, static_cast<uint16_t>(kUdpHeader + payload));
    write16(udp + 6, 0);
    // A sum of 0 goes as 0xffff: 0 would say "no checksum".
    const uint16_t sum = transport_checksum(datagram, ipv4_, udp, kUdpHeader + payload, kProtocolUdp);
    write16(udp + 6, sum == 0 ? 0xffff : sum);
    advance(payload);
    return length;
}

bool UdpRun::parse(std::span<const uint8_t> packet, Piece& datagram) {
    datagram.transport = plain_ip_header(packet, kProtocolUdp, datagram.ipv4);
    if (datagram.transport == 0 || packet.size() <= datagram.transport + kUdpHeader)
        return false;
    const uint8_t* ip = packet.data();
    const uint8_t* udp = ip + datagram.transport;
    const size_t udp_length = packet.size() - datagram.transport;
    datagram.headers = datagram.transport + kUdpHeader;
    datagram.payload = packet.size() - datagram.headers;
    // An IPv4 datagram may go without a checksum (0): there is nothing to
    // check, and the device gives it one over the very bytes it carries.
    // IPv6 has no such datagram.
    if (read16(udp + 4) != udp_length)
        return false;
    if (read16(udp + 6) == 0)
        return datagram.ipv4;
    return transport_checksum_right(ip, datagram.ipv4, udp_length, kProtocolUdp, udp);
}

bool UdpRun::open(std::span<const uint8_t> packet) {
    Piece first;
    return begin(packet, parse(packet, first) ? &first : nullptr);
}

// The datagram continues the run: the same IP fields and ports.
bool UdpRun::join(std::span<const uint8_t> packet) {
    Piece next;
    if (packets_ == 0 || !parse(packet, next) || !fits(next) || !same_ip_fields(first_packet_, packet, first_.ipv4) ||
        !same_bytes(first_packet_, packet, first_.transport, first_.transport + 4))
        return false;
    add(next);
    return true;
}

size_t UdpRun::headers(TunPacketHeader& device, std::span<uint8_t> headers) const {
    const size_t length = run_headers(device, kTunGsoUdpL4, 6, headers);
    if (length == 0)
        return 0;
    uint8_t* udp = headers.data() + first_.transport;
    const size_t udp_length = length + payload_total_ - first_.transport;
    write16(udp + 4, static_cast<uint16_t>(udp_length));
    // The device completes each datagram's checksum from the
    // pseudo-header's sum over the whole run.
    write16(udp + 6, fold(pseudo_header_sum(headers.data(), first_.ipv4, udp_length, kProtocolUdp)));
    return length;
}

}  // namespace kovplatform
