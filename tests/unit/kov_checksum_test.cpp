/*
 * Compares the checksum functions with packets built by scapy and with a sum worked out by hand. A
 * Python script prints one line per packet; the lines are parsed once and shared by the tests.
 * checksum_of then picks the function and its arguments from the packet's kind. The same packets,
 * cut short or with altered headers, show that inconsistent lengths are refused.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "kov_checksum.h"
#include "test_support.h"

namespace {

// Reads two digits at a time, so "4500" gives 0x45 and 0x00. An odd last digit is dropped, and
// text that is not hexadecimal makes std::stoi throw.
std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Packets built by scapy: kind, transport offset, checksum field offset,
// scapy's checksum, and the packet with its checksum field zeroed.
struct ScapyPacket {
    std::string kind;
    // Both offsets count from the start of the packet: for UDP after a 20-byte IPv4 header they
    // are 20 and 26.
    size_t transport = 0, field = 0;
    unsigned checksum = 0;
    std::vector<uint8_t> bytes;
};

std::vector<ScapyPacket> build_scapy_packets() {
    kovtest::TempDir dir;
    // Each packet is serialised and parsed again so that the lengths and checksum scapy filled in
    // can be read back. The checksum field lies 6 bytes into UDP, 16 into TCP and 2 into ICMP. The
    // four option bytes in the second packet move its UDP header to offset 24.
    const char* script = R"(
import logging
logging.getLogger('scapy').setLevel(logging.ERROR)
from scapy.all import IP, IPv6, UDP, TCP, ICMP, ICMPv6EchoRequest, IPv6ExtHdrHopByHop, Raw, raw
packets = [
  ('udp4', IP(src='10.1.2.3', dst='192.168.7.9')/UDP(sport=4501, dport=53)/Raw(b'odd-length!')),
  ('udp4', IP(src='10.1.2.3', dst='192.168.7.9', options=b'\x01\x01\x01\x00')/UDP(sport=1, dport=2)/Raw(b'x'*300)),
  ('tcp4', IP(src='172.16.0.1', dst='8.8.8.8')/TCP(sport=40000, dport=443, flags='S', seq=7)/Raw(b'hello')),
  ('icmp4', IP(src='10.0.0.1', dst='10.0.0.2')/ICMP(type=8, id=3, seq=9)/Raw(b'ping-data')),
  ('icmp4', IP(src='10.0.0.1', dst='10.0.0.2')/ICMP(type=8)/Raw(b'even')),
  ('udp6', IPv6(src='fd00::1', dst='2001:db8::99')/UDP(sport=500, dport=4500)/Raw(b'abc')),
  ('icmp6', IPv6(src='fe80::1', dst='ff02::1')/ICMPv6EchoRequest(id=1, seq=2, data=b'payload')),
  ('udp6', IPv6(src='fd00::2', dst='fd00::3')/IPv6ExtHdrHopByHop()/UDP(sport=9, dport=10)/Raw(b'ext-header')),
]
for kind, p in packets:
  p = p.__class__(raw(p))
  if kind.endswith('4'):
    t = p[IP].payload
    start = len(raw(p)) - len(raw(t))
  else:
    t = p.getlayer(UDP) or p.getlayer(ICMPv6EchoRequest)
    start = len(raw(p)) - len(raw(t))
  field = start + (6 if kind.startswith('udp') else 16 if kind.startswith('tcp') else 2)
  b = bytearray(raw(p))
  cks = int.from_bytes(b[field:field+2], 'big')
  b[field:field+2] = b'\0\0'
  print(kind, start, field, cks, b.hex())
)";
    kovtest::write_file(dir.file("build.py"), script);
    int status = 0;
    std::string out = kovtest::command_output("/usr/bin/python3 " + dir.file("build.py"), &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<ScapyPacket> packets;
    std::istringstream lines(out);
    ScapyPacket p;
    std::string hex;
    // Stops at the first line that does not yield all five fields; the packet count checked in the
    // test reveals a shortened list.
    while (lines >> p.kind >> p.transport >> p.field >> p.checksum >> hex) {
        p.bytes = from_hex(hex);
        packets.push_back(p);
    }
    return packets;
}

// The static is filled on first use, so the script runs once per process however many tests ask
// for the packets.
const std::vector<ScapyPacket>& scapy_packets() {
    static const std::vector<ScapyPacket> packets = build_scapy_packets();
    return packets;
}

// The bytes are passed apart from the packet so that altered copies can be summed with the
// original's offsets.
int checksum_of(const ScapyPacket& p, const std::vector<uint8_t>& bytes) {
    const uint8_t* ip = bytes.data();
    const uint8_t* transport = ip + p.transport;
    // The ICMPv4 checksum covers no pseudo-header, so its function needs neither family nor
    // protocol. ICMPv6 does cover one and goes through the transport function.
    if (p.kind == "icmp4")
        return kov_in_icmp_checksum(ip, transport, bytes.size());
    int protocol = p.kind.starts_with("udp") ? 17 : p.kind.starts_with("tcp") ? 6 : 58;
    // IPv6 is passed as 23 here, whereas Linux's own AF_INET6 is 10.
    int family = p.kind.ends_with("4") ? KOV_CHECKSUM_FAMILY_IPV4 : 23;
    return kov_in_transport_checksum(ip, family, transport, protocol, bytes.size());
}

TEST(Checksum, MatchesScapyAndVerifies) {
    const std::vector<ScapyPacket>& packets = scapy_packets();
    ASSERT_EQ(packets.size(), 8u);
    for (const ScapyPacket& p : packets) {
        SCOPED_TRACE(p.kind + " " + kovtest::hex(p.bytes.data(), p.bytes.size()));
        int sum = checksum_of(p, p.bytes);
        // A refusal is -1, which the cast below would turn into the plausible checksum 0xffff.
        ASSERT_GE(sum, 0);
        // Stored as returned, the field carries scapy's value in network order.
        uint16_t stored = static_cast<uint16_t>(sum);
        EXPECT_EQ(ntohs(stored), p.checksum);

        // Over the packet with the value in place, the sum is all ones.
        std::vector<uint8_t> filled = p.bytes;
        memcpy(filled.data() + p.field, &stored, 2);
        // The functions return the complement of the sum, and the complement of 0xffff is 0.
        EXPECT_EQ(checksum_of(p, filled), 0);
    }
}

// Length fields that claim more than the buffer holds are refused, never read.
TEST(Checksum, NeverReadsPastTheBuffer) {
    const std::vector<ScapyPacket>& packets = scapy_packets();
    ASSERT_FALSE(packets.empty());
    for (const ScapyPacket& p : packets) {
        SCOPED_TRACE(p.kind);
        // Only the last byte goes, while the length fields in the headers still state the full
        // size.
        std::vector<uint8_t> shorter(p.bytes.begin(), p.bytes.end() - 1);
        shorter.shrink_to_fit();  // the sanitizers see any read past the end
        EXPECT_EQ(checksum_of(p, shorter), -1);
        // Twelve bytes do not even hold an IPv4 header of 20 or an IPv6 header of 40.
        std::vector<uint8_t> header_only(p.bytes.begin(), p.bytes.begin() + 12);
        header_only.shrink_to_fit();
        EXPECT_EQ(checksum_of(p, header_only), -1);
    }
    // A header length below 20 bytes, and a transport header outside the buffer.
    std::vector<uint8_t> packet = packets[0].bytes;
    // The low half of 0x44 is the header length in 4-byte words, here 4 * 4 = 16 bytes.
    packet[0] = 0x44;
    EXPECT_EQ(kov_in_transport_checksum(packet.data(), 2, packet.data() + 20, 17, packet.size()), -1);
    EXPECT_EQ(kov_in_transport_checksum(packets[0].bytes.data(), 2, packets[0].bytes.data() + 4096, 17,
                                        packets[0].bytes.size()),
              -1);
}

TEST(Checksum, PartialSumKeepsTheDataByteOrder) {
    const uint8_t data[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xc0, 0xa8,
                            0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7, 0xab};
    // Big-endian words summed by hand: the odd last byte is the high byte of a word.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < sizeof data; i += 2)
        sum += data[i] << 8 | data[i + 1];
    sum += 0xab00;
    // Folds the carries back into 16 bits: the words add up to 0x2f29c, which becomes 0xf29c + 2 =
    // 0xf29e.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    // The partial sum is compared as it is, not complemented; ntohs brings it from the data's byte
    // order to the host's.
    EXPECT_EQ(ntohs(kov_in_checksum_partial(data, sizeof data)), sum);
    EXPECT_EQ(kov_in_checksum_partial(data, 0), 0);
}

}  // namespace
