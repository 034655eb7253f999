/*
 * Compares the address parsers with Python's ipaddress module over one shared list of texts. The
 * list is written to a temporary file, a small script judges it line by line, and the test then
 * walks inputs and judgements by the same index. For each text the parsers must accept or refuse
 * as Python does and deliver the same bytes and prefix length. It needs /usr/bin/python3 on the
 * machine.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "kov_inx_addr.h"
#include "test_support.h"

namespace {

// Address texts from configurations; each is also judged by Python's
// ipaddress module (ip_interface: address with an optional prefix length).
const std::vector<std::string> kInputs = {
    "10.1.2.3/24", "10.1.2.3", "0.0.0.0", "0.0.0.0/0", "255.255.255.255/32", "10.0.0.0/024", "1.2.3.4/0",
    "fd00::1/64", "fd00::1", "::", "::/0", "::ffff:10.1.2.3", "2001:db8::1/128", "FD00:0:0:0:0:0:0:1/7",
    "10.1.2.3/33", "10.1.2.3/24x", "10.1.2.3/", "fd00::1/129", "fd00::1/", "10.0.0.0/288", "10.0.0.0/-1",
    "", "/24", "1.2.3", "1.2.3.4.5", "256.1.1.1", "010.1.2.3", "fd00::1::2", "10.1.2.3/24/8", "hello",
    " 10.1.2.3", "10.1.2.3 ", "fd00::1/ 64", "1.2.3.4/4294967328", "fd00::1/00000064", "[fd00::1]",
};

// The defaults describe a refused text, so a "bad" line needs no further fields.
struct Expected {
    bool valid = false;
    int version = 0;
    std::string packed;  // hex of the address bytes
    int prefix = 0;
};

// Python's judgement of every input, one line each.
std::vector<Expected> python_judgement() {
    kovtest::TempDir dir;
    std::string input = dir.file("inputs");
    std::string all;
    for (const auto& text : kInputs)
        all += text + "\n";
    kovtest::write_file(input, all);
    std::string script =
        "import ipaddress,sys\n"
        "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "  try:\n"
        "    i = ipaddress.ip_interface(line)\n"
        "    print('ok', i.version, i.ip.packed.hex(), i.network.prefixlen)\n"
        "  except ValueError:\n"
        "    print('bad')\n";
    kovtest::write_file(dir.file("judge.py"), script);
    int status = 0;
    std::string out = kovtest::command_output("/usr/bin/python3 " + dir.file("judge.py") + " " + input, &status);
    EXPECT_EQ(status, 0);
    std::vector<Expected> result;
    std::istringstream lines(out);
    std::string word;
    // Reading word by word works because "ok" is followed by exactly three fields and "bad" by
    // none.
    while (lines >> word) {
        Expected e;
        if (word == "ok") {
            e.valid = true;
            lines >> e.version >> e.packed >> e.prefix;
        }
        result.push_back(e);
    }
    return result;
}

TEST(InxAddr, ParsersAgreeWithPythonIpaddress) {
    std::vector<Expected> expected = python_judgement();
    // The loop indexes both lists with i, so a failed or partial run of the script must stop here.
    ASSERT_EQ(expected.size(), kInputs.size());
    for (size_t i = 0; i < kInputs.size(); ++i) {
        const std::string& text = kInputs[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("input '" + text + "'");

        // The outputs start with values that no valid text yields, such as prefix -7, so an
        // untouched output can be told from a written one.
        kov_inx_host_addr host{1, 1};
        int prefix = -7, family = -7;
        int rc = kov_inx_addr_prefix_from_str(text.c_str(), &host, &prefix, &family);
        ASSERT_EQ(rc == 0, e.valid);
        kov_inx_addr addr;
        ASSERT_EQ(kov_inx_addr_from_str(&addr, text.c_str()) == 0, e.valid);
        uint32_t v4 = 0xdeadbeef;
        int v4_prefix = -7;
        int v4_rc = kov_util_parse_ipv4_subnet(text.c_str(), &v4, &v4_prefix);
        uint8_t v6[16];
        memset(v6, 0xee, sizeof v6);
        int v6_prefix = -7;
        int v6_rc = kov_util_parse_ipv6_subnet(text.c_str(), v6, &v6_prefix);
        int in6_prefix = -7;
        uint8_t in6[16];
        int in6_rc = kov_in6_addr_from_str(text.c_str(), in6, &in6_prefix);

        if (!e.valid) {
            EXPECT_EQ(prefix, -7) << "failure must leave the outputs alone";
            EXPECT_EQ(v4_rc, -1);
            EXPECT_EQ(v4, 0xdeadbeef);
            EXPECT_EQ(v6_rc, -1);
            EXPECT_EQ(v6[0], 0xee);
            EXPECT_EQ(in6_rc, -1);
            continue;
        }
        EXPECT_EQ(prefix, e.prefix);
        if (e.version == 4) {
            EXPECT_EQ(family, KOV_INX_FAMILY_IPV4);
            EXPECT_EQ(v4_rc, 0);
            // The hex is taken from memory, so v4 has to be in network byte order.
            EXPECT_EQ(kovtest::hex(&v4, 4), e.packed);
            EXPECT_EQ(v4_prefix, e.prefix);
            EXPECT_EQ(v6_rc, -1);
            EXPECT_EQ(in6_rc, -1);
            EXPECT_EQ(host.high, static_cast<uint64_t>(ntohl(v4)) << 32);
            EXPECT_EQ(host.low, 0u);
            std::string mapped = v4 == 0 ? std::string(32, '0') : "00000000000000000000ffff" + e.packed;
            EXPECT_EQ(kovtest::hex(addr.bytes, 16), mapped);
        } else {
            EXPECT_EQ(family, KOV_INX_FAMILY_IPV6);
            EXPECT_EQ(v4_rc, -1);
            EXPECT_EQ(v6_rc, 0);
            EXPECT_EQ(kovtest::hex(v6, 16), e.packed);
            EXPECT_EQ(v6_prefix, e.prefix);
            EXPECT_EQ(in6_rc, 0);
            EXPECT_EQ(in6_prefix, e.prefix);
            EXPECT_EQ(kovtest::hex(addr.bytes, 16), e.packed);
            // The host pair holds an IPv6 address in another byte order than the packet; the swap
            // must bring it back to Python's bytes.
            uint8_t swapped[16];
            memcpy(swapped, &host, 16);
            kov_in6_addr_swap(swapped);
            EXPECT_EQ(kovtest::hex(swapped, 16), e.packed);
        }
    }
}

TEST(InxAddr, RefusesOverlongTexts) {
    // The prefix is the number 8 behind 1020 zeros, which is in range, so the length of the text
    // has to be what gets it refused.
    std::string text = "10.1.2.3/" + std::string(1020, '0') + "8";
    kov_inx_host_addr host;
    int prefix, family;
    EXPECT_EQ(kov_inx_addr_prefix_from_str(text.c_str(), &host, &prefix, &family), -1);
    EXPECT_EQ(kov_inx_addr_prefix_from_str(nullptr, &host, &prefix, &family), -1);
}

}  // namespace
