// TCP super-packets and partial checksums of a TUN device with offloads,
// made into the packets a wire would carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kovplatform/tun_offload.h"

using namespace kovplatform;

namespace {

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t get16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
uint32_t get32(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint32_t>(get16(p, at)) << 16 | get16(p, at + 2);
}
void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    put16(p, at, static_cast<uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<uint16_t>(v));
}

// RFC 1071: a header or segment whose checksum is right sums to 0xffff.
uint16_t ones_sum(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint32_t sum = 0) {
    for (size_t i = from; i < to; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < to ? bytes[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint32_t pseudo_header_sum(const std::vector<uint8_t>& packet, bool ipv4, uint8_t protocol, size_t length) {
    const uint16_t addresses = ipv4 ? ones_sum(packet, 12, 20) : ones_sum(packet, 8, 40);
    return addresses + protocol + static_cast<uint32_t>(length);
}

struct SuperPacket {
    bool ipv4;
    size_t transport;  // where TCP starts
    size_t headers;    // IP + TCP
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> payload;
};

// An IP + TCP (with 12 bytes of options) super-packet around payload bytes,
// with every flag the cut must share out set on it.
SuperPacket make_super_packet(bool ipv4, size_t payload_length, uint32_t sequence) {
    SuperPacket s{ipv4, ipv4 ? 20u : 40u, 0, {}, {}};
    s.headers = s.transport + 32;
    s.bytes.assign(s.headers, 0);
    if (ipv4) {
        s.bytes[0] = 0x45;
        put16(s.bytes, 4, 0xfffe);  // identification, counted up past 0xffff
        put16(s.bytes, 6, 0x4000);  // don't fragment
        s.bytes[8] = 64;
        s.bytes[9] = 6;
        for (int i = 0; i < 8; ++i)
            s.bytes[12 + i] = static_cast<uint8_t>(10 + i);
    } else {
        s.bytes[0] = 0x60;
        s.bytes[6] = 6;
        s.bytes[7] = 64;
        for (int i = 0; i < 32; ++i)
            s.bytes[8 + i] = static_cast<uint8_t>(0x20 + i);
    }
    const size_t t = s.transport;
    put16(s.bytes, t, 40000);
    put16(s.bytes, t + 2, 443);
    put32(s.bytes, t + 4, sequence);
    put32(s.bytes, t + 8, 777);
    s.bytes[t + 12] = 8 << 4;  // 32-byte header
    s.bytes[t + 13] = kFin | kPsh | kAck | kCwr;
    put16(s.bytes, t + 14, 512);
    s.bytes[t + 20] = 1;  // NOP, NOP, time stamps
    s.bytes[t + 21] = 1;
    s.bytes[t + 22] = 8;
    s.bytes[t + 23] = 10;
    for (size_t i = 0; i < payload_length; ++i)
        s.payload.push_back(static_cast<uint8_t>(i * 7 + 3));
    s.bytes.insert(s.bytes.end(), s.payload.begin(), s.payload.end());
    return s;
}

TunPacketHeader tcp_header(bool ipv4, uint16_t segment_size) {
    TunPacketHeader h;
    h.flags = kTunNeedsChecksum;
    h.gso_type = ipv4 ? kTunGsoTcpV4 : kTunGsoTcpV6;
    h.segment_size = segment_size;
    return h;
}

}  // namespace

// Each segment is a packet of its own: lengths, identification, sequence
// number, flags and checksums as if the kernel had cut it, and the payload
// comes out whole and in order.
TEST(TcpSegmenter, SuperPacketsAreCutIntoWirePackets) {
    struct Case {
        bool ipv4;
        size_t payload;
        uint16_t segment_size;
        size_t segments;
    };
    const Case cases[] = {
        {true, 3 * 1000 + 123, 1000, 4}, {false, 3 * 1000 + 123, 1000, 4}, {true, 4 * 1368, 1368, 4},
        {false, 1, 1368, 1},              {true, 65000, 1448, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ipv4 ? "IPv4 " : "IPv6 ") + std::to_string(c.payload));
        SuperPacket s = make_super_packet(c.ipv4, c.payload, 0xfffff000);
        TcpSegmenter cutter;
        ASSERT_EQ(cutter.load(tcp_header(c.ipv4, c.segment_size), s.bytes), "");
        std::vector<uint8_t> joined;
        size_t count = 0;
        while (cutter.pending()) {
            std::vector<uint8_t> out(2048);
            const size_t length = cutter.next(out);
            ASSERT_GT(length, s.headers);
            out.resize(length);
            const size_t payload = length - s.headers;
            const bool first = count == 0, last = !cutter.pending();
            EXPECT_EQ(payload, last ? c.payload - count * c.segment_size : c.segment_size);
            if (c.ipv4) {
                EXPECT_EQ(get16(out, 2), length);
                EXPECT_EQ(get16(out, 4), static_cast<uint16_t>(0xfffe + count));
                EXPECT_EQ(ones_sum(out, 0, 20), 0xffff) << "IPv4 header checksum of segment " << count;
            } else {
                EXPECT_EQ(get16(out, 4), length - 40);
            }
            const size_t t = s.transport;
            EXPECT_EQ(get32(out, t + 4), static_cast<uint32_t>(0xfffff000 + count * c.segment_size));
            const uint8_t flags = out[t + 13];
            EXPECT_EQ((flags & kCwr) != 0, first);
            EXPECT_EQ(flags & (kFin | kPsh), last ? (kFin | kPsh) : 0);
            EXPECT_TRUE(flags & kAck);
            EXPECT_EQ(ones_sum(out, t, length, pseudo_header_sum(out, c.ipv4, 6, length - t)), 0xffff)
                << "TCP checksum of segment " << count;
            joined.insert(joined.end(), out.begin() + static_cast<long>(s.headers), out.end());
            ++count;
        }
        EXPECT_EQ(count, c.segments);
        EXPECT_EQ(joined, s.payload);
    }
}

// A buffer too short for the next segment gets nothing; the segment waits.
TEST(TcpSegmenter, ASegmentWaitsForABufferItFits) {
    SuperPacket s = make_super_packet(true, 2500, 1);
    TcpSegmenter cutter;
    ASSERT_EQ(cutter.load(tcp_header(true, 1200), s.bytes), "");
    EXPECT_EQ(cutter.largest_segment(), s.headers + 1200);
    std::vector<uint8_t> small(s.headers + 1199);
    EXPECT_EQ(cutter.next(small), 0u);
    std::vector<uint8_t> out(2048);
    EXPECT_EQ(cutter.next(out), s.headers + 1200);
    EXPECT_EQ(get32(out, s.transport + 4), 1u);
}

TEST(TcpSegmenter, MalformedSuperPacketsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        bool ipv4;
        void (*damage)(SuperPacket&, TunPacketHeader&);
        const char* reason;
    };
    const Case cases[] = {
        {"segment size 0", true, [](SuperPacket&, TunPacketHeader& h) { h.segment_size = 0; }, "segment size 0"},
        {"UDP segmentation", true, [](SuperPacket&, TunPacketHeader& h) { h.gso_type = 5; }, "not TCP"},
        {"IPv6 named IPv4", false, [](SuperPacket&, TunPacketHeader& h) { h.gso_type = kTunGsoTcpV4; },
         "IPv6 packet given as TCP over IPv4"},
        {"empty", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.clear(); }, "empty packet"},
        {"IPv4 header too short", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[0] = 0x44; },
         "IPv4 header of 16 bytes"},
        {"IPv4 header past the end", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(19); },
         "IPv4 header of 20 bytes in a packet of 19"},
        {"UDP in IPv4", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[9] = 17; }, "protocol 17"},
        {"fragment", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[6] = 0x20; }, "IPv4 fragment"},
        {"IPv6 extension header", false, [](SuperPacket& s, TunPacketHeader&) { s.bytes[6] = 0; },
         "next header 0"},
        {"IPv6 cut short", false, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(39); },
         "IPv6 header cut short"},
        {"TCP cut short", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(39); },
         "TCP header cut short"},
        {"TCP header too short", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[20 + 12] = 4 << 4; },
         "TCP header of 16 bytes"},
        {"TCP header past the end", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(50); },
         "TCP header of 32 bytes in a packet of 50"},
        {"no payload", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(52); },
         "without payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperPacket s = make_super_packet(c.ipv4, 3000, 1);
        TunPacketHeader header = tcp_header(c.ipv4, 1000);
        c.damage(s, header);
        TcpSegmenter cutter;
        const std::string refused = cutter.load(header, s.bytes);
        EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
        EXPECT_FALSE(cutter.pending());
        std::vector<uint8_t> out(2048);
        EXPECT_EQ(cutter.next(out), 0u);
    }
}

// A partial checksum (the pseudo-header's sum in the field) is completed
// over the rest of the packet; a field outside the packet is refused.
TEST(TunChecksum, PartialChecksumsAreCompletedAndFieldsOutsideRefused) {
    std::vector<uint8_t> udp(20 + 8 + 37, 0);
    udp[0] = 0x45;
    udp[9] = 17;
    for (int i = 0; i < 8; ++i)
        udp[12 + i] = static_cast<uint8_t>(192 + i);
    put16(udp, 20, 5353);
    put16(udp, 22, 53);
    put16(udp, 24, 8 + 37);
    for (size_t i = 28; i < udp.size(); ++i)
        udp[i] = static_cast<uint8_t>(i * 13);
    put16(udp, 26, ones_sum(udp, 0, 0, pseudo_header_sum(udp, true, 17, 8 + 37)));
    EXPECT_EQ(complete_tun_checksum(udp, 20, 6), "");
    EXPECT_EQ(ones_sum(udp, 20, udp.size(), pseudo_header_sum(udp, true, 17, 8 + 37)), 0xffff);

    EXPECT_NE(complete_tun_checksum(udp, 60, 6).find("outside the packet"), std::string::npos);
    EXPECT_NE(complete_tun_checksum(udp, 0xffff, 0xffff).find("outside the packet"), std::string::npos);
}

// The completed sum is right over every length and start, odd ones and
// those past many words included, whatever the bytes.
TEST(TunChecksum, SumsAreRightOverEveryLengthAndStart) {
    for (size_t start = 0; start < 9; ++start)
        for (size_t length = start + 2; length < start + 90; ++length) {
            std::vector<uint8_t> packet(length);
            for (size_t i = 0; i < length; ++i)
                packet[i] = static_cast<uint8_t>(0xff - (i * 37 + length) % 7);  // high bytes: many carries
            const uint16_t pseudo = static_cast<uint16_t>(length);  // what the field holds at first
            put16(packet, start, pseudo);
            ASSERT_EQ(complete_tun_checksum(packet, static_cast<uint16_t>(start), 0), "");
            EXPECT_EQ(ones_sum(packet, start, length, pseudo), 0xffff) << "start " << start << ", length " << length;
        }
}

namespace {

// The segments a super-packet gives, each a packet of its own.
std::vector<std::vector<uint8_t>> cut(const SuperPacket& s, uint16_t segment_size) {
    TcpSegmenter cutter;
    EXPECT_EQ(cutter.load(tcp_header(s.ipv4, segment_size), s.bytes), "");
    std::vector<std::vector<uint8_t>> segments;
    while (cutter.pending()) {
        std::vector<uint8_t> out(2048);
        out.resize(cutter.next(out));
        segments.push_back(out);
    }
    return segments;
}

// How many of the packets, from the first, one run (TcpRun, UdpRun) takes.
template <typename Run>
size_t run_length(const std::vector<std::vector<uint8_t>>& packets, Run& run) {
    if (!run.open(packets[0]))
        return 0;
    size_t taken = 1;
    while (taken < packets.size() && run.join(packets[taken]))
        ++taken;
    return taken;
}

// A run's super-packet as the device would take it: its headers, then each
// packet's payload.
template <typename Run>
std::vector<uint8_t> joined_packet(const std::vector<std::vector<uint8_t>>& packets, const Run& run,
                                   TunPacketHeader& device) {
    std::vector<uint8_t> out(Run::kMaxHeaders);
    out.resize(run.headers(device, out));
    for (size_t i = 0; i < run.packets(); ++i) {
        std::span<const uint8_t> payload = run.payload(packets[i]);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

}  // namespace

// Packets that continue one flow become one super-packet which, cut again
// as the device cuts it, gives back the very packets that went in.
TEST(TcpRun, ARunOfOneFlowJoinsAndCutsBackIntoItsPackets) {
    for (bool ipv4 : {true, false}) {
        SCOPED_TRACE(ipv4 ? "IPv4" : "IPv6");
        SuperPacket s = make_super_packet(ipv4, 5 * 1200 + 77, 0xfffffa00);
        s.bytes[s.transport + 13] = kAck | kPsh;  // CWR and FIN come back as they went only on a cut
        const std::vector<std::vector<uint8_t>> packets = cut(s, 1200);
        TcpRun run;
        ASSERT_EQ(run_length(packets, run), packets.size());
        TunPacketHeader device;
        const std::vector<uint8_t> joined = joined_packet(packets, run, device);
        EXPECT_EQ(device.flags, kTunNeedsChecksum);
        EXPECT_EQ(device.gso_type, ipv4 ? kTunGsoTcpV4 : kTunGsoTcpV6);
        EXPECT_EQ(device.segment_size, 1200);
        EXPECT_EQ(device.header_length, s.headers);
        EXPECT_EQ(device.checksum_start, s.transport);
        EXPECT_EQ(device.checksum_offset, 16);
        // The checksum field holds the pseudo-header's sum over the run, as
        // the device expects of a partial checksum.
        const size_t t = s.transport;
        EXPECT_EQ(get16(joined, t + 16),
                  ones_sum(joined, 0, 0, pseudo_header_sum(joined, ipv4, 6, joined.size() - t)));
        if (ipv4) {
            EXPECT_EQ(ones_sum(joined, 0, 20), 0xffff);
        }
        EXPECT_EQ(cut(SuperPacket{ipv4, t, s.headers, joined, {}}, device.segment_size), packets);
    }
}

// What the kernel would not merge stays apart: the run ends before it.
TEST(TcpRun, OnlyWhatContinuesTheFlowJoins) {
    struct Case {
        const char* name;
        size_t index;  // the packet changed (of four, 1000 bytes each)
        void (*change)(std::vector<uint8_t>&, size_t transport);
        size_t taken;  // packets the run takes
    };
    auto reseal = [](std::vector<uint8_t>& p, size_t t) {
        put16(p, t + 16, 0);
        put16(p, t + 16, static_cast<uint16_t>(~ones_sum(p, t, p.size(), pseudo_header_sum(p, true, 6, p.size() - t))));
    };
    const Case cases[] = {
        {"whole flow", 0, [](std::vector<uint8_t>&, size_t) {}, 4},
        {"gap in the sequence", 2, [](std::vector<uint8_t>& p, size_t t) { put32(p, t + 4, get32(p, t + 4) + 1); }, 2},
        {"other port", 1, [](std::vector<uint8_t>& p, size_t t) { put16(p, t + 2, 444); }, 1},
        {"other acknowledgement", 3, [](std::vector<uint8_t>& p, size_t t) { put32(p, t + 8, 778); }, 3},
        {"other window", 1, [](std::vector<uint8_t>& p, size_t t) { put16(p, t + 14, 1); }, 1},
        {"other time stamp", 2, [](std::vector<uint8_t>& p, size_t t) { p[t + 25] ^= 1; }, 2},
        {"PSH ends the run", 1, [](std::vector<uint8_t>& p, size_t t) { p[t + 13] |= kPsh; }, 2},
        {"FIN stays apart", 2, [](std::vector<uint8_t>& p, size_t t) { p[t + 13] |= kFin; }, 2},
        {"SYN opens nothing", 0, [](std::vector<uint8_t>& p, size_t t) { p[t + 13] |= 0x02; }, 0},
        {"other TTL", 1, [](std::vector<uint8_t>& p, size_t) { p[8] = 63; }, 1},
        {"ECN mark", 1, [](std::vector<uint8_t>& p, size_t) { p[1] = 3; }, 1},
        {"short segment ends the run", 1, [](std::vector<uint8_t>& p, size_t) { p.resize(p.size() - 10); put16(p, 2, static_cast<uint16_t>(p.size())); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperPacket s = make_super_packet(true, 4000, 100);
        s.bytes[s.transport + 13] = kAck;
        std::vector<std::vector<uint8_t>> packets = cut(s, 1000);
        std::vector<uint8_t>& changed = packets[c.index];
        c.change(changed, s.transport);
        put16(changed, 10, 0);  // the checksums made right again
        put16(changed, 10, static_cast<uint16_t>(~ones_sum(changed, 0, 20)));
        reseal(changed, s.transport);
        TcpRun run;
        EXPECT_EQ(run_length(packets, run), c.taken);
    }
}

// The device trusts a run's checksum: a segment whose own is wrong, or
// whose IP header is damaged, is left for the device to refuse.
TEST(TcpRun, SegmentsWithWrongChecksumsStayApart) {
    SuperPacket s = make_super_packet(false, 3000, 1);
    s.bytes[s.transport + 13] = kAck;
    std::vector<std::vector<uint8_t>> packets = cut(s, 1000);
    packets[1].back() ^= 0x40;
    TcpRun run;
    EXPECT_EQ(run_length(packets, run), 1u);

    SuperPacket s4 = make_super_packet(true, 3000, 1);
    s4.bytes[s4.transport + 13] = kAck;
    std::vector<std::vector<uint8_t>> packets4 = cut(s4, 1000);
    packets4[0][8] = 1;  // TTL changed, header checksum not
    EXPECT_EQ(run_length(packets4, run), 0u);
}

namespace {

constexpr uint8_t kUdp = 17;

// An IP + UDP super-packet around payload bytes, its checksum field
// holding the pseudo-header's sum as the kernel leaves it.
SuperPacket make_udp_super_packet(bool ipv4, size_t payload_length) {
    SuperPacket s{ipv4, ipv4 ? 20u : 40u, 0, {}, {}};
    s.headers = s.transport + 8;
    s.bytes.assign(s.headers, 0);
    if (ipv4) {
        s.bytes[0] = 0x45;
        put16(s.bytes, 4, 0xfffe);
        s.bytes[8] = 64;
        s.bytes[9] = kUdp;
        for (int i = 0; i < 8; ++i)
            s.bytes[12 + i] = static_cast<uint8_t>(10 + i);
    } else {
        s.bytes[0] = 0x60;
        s.bytes[6] = kUdp;
        s.bytes[7] = 64;
        for (int i = 0; i < 32; ++i)
            s.bytes[8 + i] = static_cast<uint8_t>(0x20 + i);
    }
    const size_t t = s.transport;
    put16(s.bytes, t, 40000);
    put16(s.bytes, t + 2, 4501);
    for (size_t i = 0; i < payload_length; ++i)
        s.payload.push_back(static_cast<uint8_t>(i * 13 + 5));
    s.bytes.insert(s.bytes.end(), s.payload.begin(), s.payload.end());
    put16(s.bytes, t + 4, static_cast<uint16_t>(s.bytes.size() - t));
    put16(s.bytes, t + 6, ones_sum(s.bytes, 0, 0, pseudo_header_sum(s.bytes, ipv4, kUdp, s.bytes.size() - t)));
    if (ipv4) {
        put16(s.bytes, 2, static_cast<uint16_t>(s.bytes.size()));
        put16(s.bytes, 10, static_cast<uint16_t>(~ones_sum(s.bytes, 0, 20)));
    } else {
        put16(s.bytes, 4, static_cast<uint16_t>(s.bytes.size() - 40));
    }
    return s;
}

TunPacketHeader udp_header(uint16_t segment_size) {
    TunPacketHeader h;
    h.flags = kTunNeedsChecksum;
    h.gso_type = kTunGsoUdpL4;
    h.segment_size = segment_size;
    return h;
}

std::vector<std::vector<uint8_t>> cut_udp(const std::vector<uint8_t>& bytes, uint16_t segment_size) {
    UdpSegmenter cutter;
    EXPECT_EQ(cutter.load(udp_header(segment_size), bytes), "");
    std::vector<std::vector<uint8_t>> datagrams;
    while (cutter.pending()) {
        std::vector<uint8_t> out(2048);
        out.resize(cutter.next(out));
        if (out.empty())
            break;
        datagrams.push_back(out);
    }
    return datagrams;
}

// The datagram's IP and UDP lengths and checksums are what a wire carries.
void expect_wire_datagram(const std::vector<uint8_t>& d, bool ipv4, size_t t) {
    if (ipv4) {
        EXPECT_EQ(get16(d, 2), d.size());
        EXPECT_EQ(ones_sum(d, 0, 20), 0xffff);
    } else {
        EXPECT_EQ(get16(d, 4), d.size() - 40);
    }
    EXPECT_EQ(get16(d, t + 4), d.size() - t);
    EXPECT_NE(get16(d, t + 6), 0);
    EXPECT_EQ(ones_sum(d, t, d.size(), pseudo_header_sum(d, ipv4, kUdp, d.size() - t)), 0xffff);
}

}  // namespace

// Each datagram is one of its own, with its lengths, identification and
// checksum; the payloads come out whole, in order, at the datagram size.
TEST(UdpSegmenter, SuperPacketsAreCutIntoDatagrams) {
    struct Case {
        bool ipv4;
        size_t payload;
        uint16_t segment_size;
        size_t datagrams;
    };
    const Case cases[] = {
        {true, 3 * 1000, 1000, 3}, {false, 3 * 1000 + 1, 1000, 4}, {true, 500, 1372, 1}, {true, 44 * 1472, 1472, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ipv4 ? "IPv4 " : "IPv6 ") + std::to_string(c.payload));
        const SuperPacket s = make_udp_super_packet(c.ipv4, c.payload);
        const std::vector<std::vector<uint8_t>> datagrams = cut_udp(s.bytes, c.segment_size);
        ASSERT_EQ(datagrams.size(), c.datagrams);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            const std::vector<uint8_t>& d = datagrams[i];
            const bool last = i + 1 == datagrams.size();
            EXPECT_EQ(d.size() - s.headers, last ? c.payload - i * c.segment_size : c.segment_size);
            expect_wire_datagram(d, c.ipv4, s.transport);
            if (c.ipv4) {
                EXPECT_EQ(get16(d, 4), static_cast<uint16_t>(0xfffe + i));
            }
            EXPECT_EQ(get32(d, s.transport), get32(s.bytes, s.transport));  // the ports
            joined.insert(joined.end(), d.begin() + static_cast<long>(s.headers), d.end());
        }
        EXPECT_EQ(joined, s.payload);
    }
}

TEST(UdpSegmenter, MalformedSuperPacketsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        bool ipv4;
        void (*change)(SuperPacket&, TunPacketHeader&);
        const char* reason;
    };
    const Case cases[] = {
        {"TCP type", true, [](SuperPacket&, TunPacketHeader& h) { h.gso_type = kTunGsoTcpV4; }, "is not UDP"},
        {"segment size 0", true, [](SuperPacket&, TunPacketHeader& h) { h.segment_size = 0; }, "segment size 0"},
        {"TCP inside", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[9] = 6; }, "IPv4 protocol 6 is not UDP"},
        {"IPv6 extension", false, [](SuperPacket& s, TunPacketHeader&) { s.bytes[6] = 0; }, "IPv6 next header 0"},
        {"fragment", true, [](SuperPacket& s, TunPacketHeader&) { put16(s.bytes, 6, 0x2000); }, "IPv4 fragment"},
        {"IPv4 header past the end", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(19); }, "IPv4 header"},
        {"IHL below 5", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[0] = 0x44; }, "IPv4 header of 16"},
        {"UDP header cut", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(24); }, "UDP header cut short"},
        {"IPv6 cut", false, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(30); }, "IPv6 header cut short"},
        {"no payload", false, [](SuperPacket& s, TunPacketHeader&) { s.bytes.resize(48); }, "without payload"},
        {"version 5", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes[0] = 0x55; }, "IP version 5"},
        {"empty", true, [](SuperPacket& s, TunPacketHeader&) { s.bytes.clear(); }, "empty packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperPacket s = make_udp_super_packet(c.ipv4, 3000);
        TunPacketHeader header = udp_header(1000);
        c.change(s, header);
        UdpSegmenter cutter;
        const std::string refused = cutter.load(header, s.bytes);
        EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
        EXPECT_FALSE(cutter.pending());
    }
}

// Datagrams of one flow become one super-packet which, cut again as the
// device cuts it, gives back the very datagrams that went in.
TEST(UdpRun, ARunOfOneFlowJoinsAndCutsBackIntoItsDatagrams) {
    for (bool ipv4 : {true, false}) {
        SCOPED_TRACE(ipv4 ? "IPv4" : "IPv6");
        const SuperPacket s = make_udp_super_packet(ipv4, 5 * 1200 + 77);
        const std::vector<std::vector<uint8_t>> datagrams = cut_udp(s.bytes, 1200);
        UdpRun run;
        ASSERT_EQ(run_length(datagrams, run), datagrams.size());
        TunPacketHeader device;
        const std::vector<uint8_t> joined = joined_packet(datagrams, run, device);
        EXPECT_EQ(device.flags, kTunNeedsChecksum);
        EXPECT_EQ(device.gso_type, kTunGsoUdpL4);
        EXPECT_EQ(device.segment_size, 1200);
        EXPECT_EQ(device.header_length, s.headers);
        EXPECT_EQ(device.checksum_start, s.transport);
        EXPECT_EQ(device.checksum_offset, 6);
        EXPECT_EQ(joined, s.bytes);
        EXPECT_EQ(cut_udp(joined, device.segment_size), datagrams);
    }
}

// What is not one flow of equal datagrams stays apart: the run ends
// before it.
TEST(UdpRun, OnlyWhatContinuesTheFlowJoins) {
    struct Case {
        const char* name;
        size_t index;  // the datagram changed (of four, 1000 bytes each)
        void (*change)(std::vector<uint8_t>&);
        size_t taken;  // datagrams the run takes
    };
    const Case cases[] = {
        {"whole flow", 0, [](std::vector<uint8_t>&) {}, 4},
        {"other source port", 1, [](std::vector<uint8_t>& p) { put16(p, 20, 40001); }, 1},
        {"other destination port", 3, [](std::vector<uint8_t>& p) { put16(p, 22, 53); }, 3},
        {"other address", 2, [](std::vector<uint8_t>& p) { p[19] ^= 1; }, 2},
        {"other TTL", 1, [](std::vector<uint8_t>& p) { p[8] = 63; }, 1},
        {"ECN mark", 1, [](std::vector<uint8_t>& p) { p[1] = 3; }, 1},
        {"short datagram ends the run", 1, [](std::vector<uint8_t>& p) { p.resize(p.size() - 10); }, 2},
        {"longer datagram stays apart", 2, [](std::vector<uint8_t>& p) { p.push_back(1); }, 2},
        {"IPv4 without checksum joins", 2, [](std::vector<uint8_t>&) {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SuperPacket s = make_udp_super_packet(true, 4000);
        std::vector<std::vector<uint8_t>> datagrams = cut_udp(s.bytes, 1000);
        std::vector<uint8_t>& changed = datagrams[c.index];
        c.change(changed);
        put16(changed, 2, static_cast<uint16_t>(changed.size()));
        put16(changed, 10, 0);  // the lengths and checksums made right again
        put16(changed, 10, static_cast<uint16_t>(~ones_sum(changed, 0, 20)));
        put16(changed, 24, static_cast<uint16_t>(changed.size() - 20));
        put16(changed, 26, 0);
        if (std::string(c.name) != "IPv4 without checksum joins")
            put16(changed, 26,
                  static_cast<uint16_t>(~ones_sum(changed, 20, changed.size(),
                                                  pseudo_header_sum(changed, true, kUdp, changed.size() - 20))));
        UdpRun run;
        EXPECT_EQ(run_length(datagrams, run), c.taken);
    }
}

// The device trusts a run's checksum: a datagram whose own is wrong, or
// whose lengths disagree, is left for the device to refuse.
TEST(UdpRun, DatagramsWithWrongChecksumsOrLengthsStayApart) {
    const SuperPacket s = make_udp_super_packet(false, 3000);
    std::vector<std::vector<uint8_t>> datagrams = cut_udp(s.bytes, 1000);
    datagrams[1].back() ^= 0x40;
    UdpRun run;
    EXPECT_EQ(run_length(datagrams, run), 1u);
    put16(datagrams[0], 46, 0);  // IPv6 has no datagram without a checksum
    EXPECT_EQ(run_length(datagrams, run), 0u);

    const SuperPacket s4 = make_udp_super_packet(true, 3000);
    std::vector<std::vector<uint8_t>> lengths = cut_udp(s4.bytes, 1000);
    put16(lengths[1], 24, 1000);  // UDP length short of the datagram
    EXPECT_EQ(run_length(lengths, run), 1u);
    lengths[0][8] = 1;  // TTL changed, header checksum not
    EXPECT_EQ(run_length(lengths, run), 0u);
}
