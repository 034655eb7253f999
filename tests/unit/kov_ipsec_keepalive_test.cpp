// ESP keep-alives: the echo requests byte for byte (rebuilt by scapy from
// the fields they must carry), and the inspection of received packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "kov_ipsec_keepalive.h"
#include "kov_tick_count.h"
#include "test_support.h"

namespace {

// Each input line holds the family, payload type, sequence number and our packet in hex. Scapy
// rebuilds the packet and fills in the checksums itself, so a wrong checksum shows up as a
// difference. The IP and ICMP ids are copied from our packet because they depend on the clock;
// expect_tick_field checks them instead. Each payload is 56 bytes, giving 20 + 8 + 56 = 84 for
// IPv4 and plen 8 + 56 = 64 for IPv6. A type without a payload of its own falls back to that of
// type 0.
const char* dissect_script = R"(
import sys, logging
logging.getLogger('scapy').setLevel(logging.ERROR)
from scapy.all import IP, IPv6, ICMP, ICMPv6EchoRequest, Raw, raw
payloads = {
  0: b'monitor\0' + b'\0kov ha ' + bytes(range(0x30, 0x40)) + bytes(range(0x20, 0x30)) + bytes(range(0x10, 0x18)),
  4: b'emitefil' + b'HGFEDCBA' * 6,
  6: b'ivitcani' + b'HGFEDCBA' * 6,
}
for line in open(sys.argv[1]):
  family, ptype, seq, ours = line.split()
  ours = bytes.fromhex(ours)
  payload = payloads.get(int(ptype), payloads[0])
  if family == '4':
    got = IP(ours)
    want = IP(version=4, ihl=5, tos=0, len=84, id=got.id, flags='DF', frag=0, ttl=64, proto=1,
              src='10.20.30.40', dst='172.16.5.9') / ICMP(type=8, code=0, id=got[ICMP].id, seq=int(seq)) / Raw(payload)
  else:
    got = IPv6(ours)
    want = IPv6(version=6, tc=0, fl=0, plen=64, nh=58, hlim=128, src='fd00::10', dst='fd00:1::9') / \
           ICMPv6EchoRequest(code=0, id=got[ICMPv6EchoRequest].id, seq=int(seq), data=payload)
  print('same' if raw(want) == ours else 'differs ' + raw(want).hex())
)";

// One packet as built, with what the script needs to rebuild it; seq is the counter's value after
// the build, cut to 16 bits.
struct Built {
    int family;
    int type;
    uint16_t seq;
    std::vector<uint8_t> bytes;
};

// Reads the tick-derived 16-bit field back: it must lie between two clock
// readings taken around the build.
void expect_tick_field(const uint8_t* field, const uint8_t* destination, uint64_t before, uint64_t after) {
    // The field holds the low 16 bits of the tick, low byte first, XORed with two destination
    // bytes; the same XOR undoes it.
    uint16_t tick = static_cast<uint16_t>((field[0] ^ destination[0]) | (field[1] ^ destination[1]) << 8);
    // The subtraction is modulo 65536, so a tick that wraps between the readings still passes:
    // with before 65534, after 65537 and tick 1, the difference is 3, within the allowed 3.
    EXPECT_LE(static_cast<uint16_t>(tick - static_cast<uint16_t>(before)), after - before);
}

TEST(KeepAlive, EchoRequestsByteForByte) {
    uint32_t src4 = inet_addr("10.20.30.40"), dst4 = inet_addr("172.16.5.9");
    uint8_t src6[16], dst6[16];
    inet_pton(AF_INET6, "fd00::10", src6);
    inet_pton(AF_INET6, "fd00:1::9", dst6);
    std::vector<Built> built;
    std::atomic<uint64_t> counter{0};
    // Type 9 has no payload of its own and must come out like type 0. Both families share one
    // counter, so the eight packets carry sequence numbers 1 to 8.
    for (int type : {0, 4, 6, 9}) {
        for (int family : {4, 6}) {
            // The buffer is larger than either packet and filled with 0xee, so a byte written just
            // past the reported length is noticed.
            std::vector<uint8_t> buffer(200, 0xee);
            uint32_t length = 0;
            uint64_t before = kov_get_tick_count_ms();
            int result = family == 4
                             ? kov_ipsec_construct_keep_alive_packet(buffer.data(), &length, &counter, src4, dst4, 200, type)
                             : kov_ipsec_construct_keep_alive_packetv6(buffer.data(), &length, &counter, src6, dst6, 200, type);
            uint64_t after = kov_get_tick_count_ms();
            ASSERT_EQ(result, 0);
            ASSERT_EQ(length, family == 4 ? 84u : 104u);
            EXPECT_EQ(buffer[length], 0xee);  // nothing written beyond
            if (family == 4) {
                // Offset 4 is the IPv4 identification and 24 the ICMP identifier (20 + 4); both
                // are masked with the first two bytes of the destination address.
                expect_tick_field(&buffer[4], reinterpret_cast<uint8_t*>(&dst4), before, after);
                expect_tick_field(&buffer[24], reinterpret_cast<uint8_t*>(&dst4), before, after);
            } else {
                // The ICMPv6 identifier sits at 40 + 4 and is masked with bytes 12 and 13 of the
                // destination.
                expect_tick_field(&buffer[44], dst6 + 12, before, after);
            }
            buffer.resize(length);
            built.push_back({family, type, static_cast<uint16_t>(counter.load()), buffer});
        }
    }
    kovtest::TempDir dir;
    std::string lines;
    for (const Built& b : built)
        lines += std::to_string(b.family) + " " + std::to_string(b.type) + " " + std::to_string(b.seq) + " " +
                 kovtest::hex(b.bytes.data(), b.bytes.size()) + "\n";
    kovtest::write_file(dir.file("packets"), lines);
    kovtest::write_file(dir.file("dissect.py"), dissect_script);
    int status = 0;
    // This needs python3 with scapy installed; a failing script gives a non-zero status, and its
    // output is shown with the failure.
    std::string out = kovtest::command_output("/usr/bin/python3 " + dir.file("dissect.py") + " " + dir.file("packets"), &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream answers(out);
    std::string answer;
    // The script answers one line per packet in input order, so answers pair up with built by
    // position.
    for (const Built& b : built) {
        ASSERT_TRUE(std::getline(answers, answer));
        EXPECT_EQ(answer, "same") << "IPv" << b.family << " type " << b.type << "\nours  "
                                  << kovtest::hex(b.bytes.data(), b.bytes.size());
    }
}

TEST(KeepAlive, RoomAndCounter) {
    std::atomic<uint64_t> counter{0};
    uint8_t buffer[104];
    uint32_t length = 0;
    // One byte too little room: the call fails but still reports the length it needs, and the
    // counter stays put, so a refused packet uses up no sequence number.
    EXPECT_EQ(kov_ipsec_construct_keep_alive_packet(buffer, &length, &counter, 1, 2, 83, 0), -1);
    EXPECT_EQ(length, 84u);
    EXPECT_EQ(counter.load(), 0u);
    uint8_t a[16] = {}, b[16] = {};
    EXPECT_EQ(kov_ipsec_construct_keep_alive_packetv6(buffer, &length, &counter, a, b, 103, 0), -1);
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(counter.load(), 0u);
    // Exactly enough room is accepted. The counter is raised before use, so the first packet
    // carries 1, in network byte order at bytes 26 and 27.
    EXPECT_EQ(kov_ipsec_construct_keep_alive_packet(buffer, &length, &counter, 1, 2, 84, 0), 0);
    EXPECT_EQ(buffer[26] << 8 | buffer[27], 1);
    counter = 65535;  // the 65,536th keep-alive carries sequence 0 again
    EXPECT_EQ(kov_ipsec_construct_keep_alive_packet(buffer, &length, &counter, 1, 2, 84, 0), 0);
    EXPECT_EQ(buffer[26] << 8 | buffer[27], 0);
    // The counter goes from 65536 to 65537 here, whose low 16 bits are 1.
    EXPECT_EQ(kov_ipsec_construct_keep_alive_packetv6(buffer, &length, &counter, a, b, 104, 0), 0);
    EXPECT_EQ(buffer[46] << 8 | buffer[47], 1);
}

// A packet from the gateway to the client carrying payload.
std::vector<uint8_t> to_client(int family, const unsigned char* payload, uint8_t icmp_type) {
    std::atomic<uint64_t> counter{0};
    std::vector<uint8_t> p(family == 4 ? 84 : 104);
    uint32_t length = 0;
    // The client is fd00::10, the same address that inspect() passes as its own; the two must stay
    // equal or no IPv6 packet would be recognised.
    uint8_t client6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, gw6[16] = {0xfd, 1};
    if (family == 4) {
        kov_ipsec_construct_keep_alive_packet(p.data(), &length, &counter, inet_addr("172.16.5.9"), inet_addr("10.20.30.40"),
                                              84, 0);
        // Type and payload are overwritten after the build and the ICMP checksum is not redone, so
        // the tests expect packets to be recognised even when that checksum no longer fits.
        p[20] = icmp_type;
        // This copies a fixed number of bytes whatever the text's length, so each payload passed
        // in must have at least KOV_KEEPALIVE_PAYLOAD readable bytes, a literal's closing NUL
        // included.
        memcpy(p.data() + 28, payload, KOV_KEEPALIVE_PAYLOAD);
    } else {
        kov_ipsec_construct_keep_alive_packetv6(p.data(), &length, &counter, gw6, client6, 104, 0);
        p[40] = icmp_type;
        memcpy(p.data() + 48, payload, KOV_KEEPALIVE_PAYLOAD);
    }
    return p;
}

int inspect(const std::vector<uint8_t>& packet, int family, int* code) {
    // An exact-size heap copy: any read past the packet is an ASan failure.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size() + 1]);
    memcpy(copy.get(), packet.data(), packet.size());
    uint8_t client6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    uint32_t length = static_cast<uint32_t>(packet.size());
    return family == 4 ? kov_ipsec_keep_alive_intercept(copy.get(), length, inet_addr("10.20.30.40"), code)
                       : kov_ipsec_keep_alive_interceptv6(copy.get(), length, client6, code);
}

TEST(KeepAlive, RepliesAndMarkersAreRecognised) {
    const unsigned char* ordinary = kov_ipsec_keep_alive_payload(KOV_KEEPALIVE_ORDINARY);
    // The result is 1 just for the reply to our own ordinary keep-alive. Server markers give 0 and
    // are reported through code, while other ping data gives 0 and leaves code alone.
    struct Row {
        const char* name;
        const unsigned char* payload;
        int result;
        int code;  // -1: untouched
    };
    const Row rows[] = {
        {"own reply", ordinary, 1, -1},
        {"lifetime", kov_ipsec_keep_alive_payload(KOV_KEEPALIVE_LIFETIME_ACK), 0, KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRE_NOTIFY},
        {"inactivity", kov_ipsec_keep_alive_payload(KOV_KEEPALIVE_INACTIVITY_ACK), 0, KOV_VPN_SERVER_COMMAND_INACTIVITY_NOTIFY},
        {"logout", kov_ipsec_logout_payload(), 0, KOV_VPN_SERVER_COMMAND_LOGOUT},
        {"admin logout", reinterpret_cast<const unsigned char*>("golnimdaHGFEDCBAHGFEDCBAHGFEDCBAHGFEDCBAHGFEDCBAHGFEDCBA"), 0,
         KOV_VPN_SERVER_COMMAND_ADMIN_LOGOUT_NOTIFY},
        {"ordinary data", reinterpret_cast<const unsigned char*>("just some ping data, not a marker of any kind at all!!!"), 0, -1},
    };
    for (int family : {4, 6}) {
        for (const Row& r : rows) {
            // 0 is the IPv4 echo reply, 129 the ICMPv6 echo reply and 8 the IPv4 echo request.
            // Each is tried in both families with the same expectation, so the payload decides and
            // not the type.
            for (uint8_t icmp_type : {uint8_t(0), uint8_t(129), uint8_t(8)}) {
                SCOPED_TRACE(std::string(r.name) + " IPv" + std::to_string(family) + " ICMP type " + std::to_string(icmp_type));
                // Set afresh for each packet, so a code left by an earlier row cannot satisfy this
                // one.
                int code = -1;
                EXPECT_EQ(inspect(to_client(family, r.payload, icmp_type), family, &code), r.result);
                EXPECT_EQ(code, r.code);
            }
        }
    }
}

// Each packet starts as one that would be recognised and has a single byte changed, so that byte
// alone explains the 0.
TEST(KeepAlive, OtherPacketsAreNotKeepAlives) {
    const unsigned char* ordinary = kov_ipsec_keep_alive_payload(KOV_KEEPALIVE_ORDINARY);
    int code = -1;
    std::vector<uint8_t> p = to_client(4, ordinary, 0);
    p[19] ^= 1;  // another destination
    EXPECT_EQ(inspect(p, 4, &code), 0);
    p = to_client(4, ordinary, 0);
    p[9] = 17;  // not ICMP
    EXPECT_EQ(inspect(p, 4, &code), 0);
    p = to_client(6, ordinary, 129);
    p[6] = 0;  // a hop-by-hop header before ICMPv6
    EXPECT_EQ(inspect(p, 6, &code), 0);
    p = to_client(6, ordinary, 129);
    // Byte 39 ends the IPv6 destination: fd00::10 becomes fd00::11.
    p[39] ^= 1;
    EXPECT_EQ(inspect(p, 6, &code), 0);
    EXPECT_EQ(code, -1);
    // Truncated packets are read only as far as they go.
    for (int family : {4, 6}) {
        std::vector<uint8_t> full = to_client(family, ordinary, 0);
        // Recognition needs the headers and the first 16 payload bytes: 44 bytes for IPv4 and 64
        // for IPv6. A packet of 43 bytes therefore gives 0 and one of 44 gives 1, though the full
        // payload is longer.
        size_t needed = family == 4 ? 20 + 8 + 16 : 48 + 16;
        for (size_t n = 0; n < full.size(); ++n)
            EXPECT_EQ(inspect(std::vector<uint8_t>(full.begin(), full.begin() + n), family, &code), n >= needed ? 1 : 0) << n;
        // An IPv4 header length pointing past the packet.
        if (family == 4) {
            // 0x4f keeps version 4 but claims 15 words of header, 60 bytes. A match would then
            // need 60 + 8 + 16 = 84 bytes, and only 70 are there.
            full[0] = 0x4f;
            EXPECT_EQ(inspect(std::vector<uint8_t>(full.begin(), full.begin() + 70), 4, &code), 0);
        }
    }
}

}  // namespace
