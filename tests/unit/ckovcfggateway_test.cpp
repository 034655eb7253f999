// Gateway entries of the portal configuration: address forms, region
// priorities and source-address lists (checked against python's ipaddress).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/CKovCfgGateway.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Takes a gateway entry through its address setter, its region table and its source-address lists.
// The address test reuses one object, so each SetData must also replace what the call before it
// left. The region tests fill the table and then ask for a priority, which the lookup also writes
// back into the entry. The source-list test puts the same entries and client addresses to a
// generated Python script and to IsInSourceIpList, then compares the two answers pair by pair.
TEST(CKovCfgGateway, AddressForms) {
    CKovCfgGateway gateway;
    EXPECT_EQ(gateway.m_iPriority, 1);
    EXPECT_TRUE(gateway.IsInternal());
    // With neither a host nor an IPv6 address there is nothing to connect to, and the call is
    // refused.
    EXPECT_EQ(gateway.SetData(nullptr, nullptr, 1, false, false, nullptr, false), -1);
    // Without a host the IPv6 text serves as host too, brackets kept; GetIPv6 takes them off.
    ASSERT_EQ(gateway.SetData(nullptr, "d", 2, false, true, "[2001:db8::5]", true), 0);
    EXPECT_STREQ(gateway.GetHost(), "[2001:db8::5]");
    EXPECT_STREQ(gateway.GetIPv6(), "2001:db8::5");
    EXPECT_STREQ(gateway.GetIPv6Bracketed(), "[2001:db8::5]");
    // This address comes without brackets and the bracketed getter adds them. The null description
    // must replace the "d" of the call before.
    ASSERT_EQ(gateway.SetData("10.1.2.3", nullptr, 1, true, false, "2001:db8::6", true), 0);
    EXPECT_STREQ(gateway.GetIPv4Host(), "10.1.2.3");
    EXPECT_STREQ(gateway.GetIPv6Bracketed(), "[2001:db8::6]");
    EXPECT_EQ(gateway.GetDescription(), nullptr);
    // A null IPv6 address clears the one set above. The two getters then differ: GetIPv6 gives an
    // empty string, GetIPv6Bracketed a null pointer.
    ASSERT_EQ(gateway.SetData("gw.example.test", "x", 1, true, false, nullptr, true), 0);
    EXPECT_EQ(gateway.GetIPv4Host(), nullptr) << "a host name is not an IPv4 host";
    EXPECT_STREQ(gateway.GetIPv6(), "");
    EXPECT_EQ(gateway.GetIPv6Bracketed(), nullptr);
    ASSERT_EQ(gateway.SetData("10.1.2.3", nullptr, 1, true, false, nullptr, false), 0);
    EXPECT_EQ(gateway.GetIPv4Host(), nullptr) << "only the IPv6 list form keeps an IPv4 host";
}

// One lookup: the regions are added in their order, then the priority for code is asked for. The
// configured priority shows in the result only where neither the name nor Any decides and the
// entry is not excluded.
struct RegionCase {
    std::vector<std::pair<const char*, int>> regions;
    bool manual;
    const char* code;
    int configured;
    int expected;
    // The lookup can drop the manual flag: US at 6 ends with false, US at 2 keeps true.
    bool manualAfter;
};

TEST(CKovCfgGateway, PriorityByRegion) {
    // An exact name goes before Any: US at 6 with Any at 4 gives -2 for US, not 4. An empty table
    // excludes the entry, while an empty code without Any leaves the configured 5.
    const RegionCase cases[] = {
        {{{"US", 2}, {"DE", 3}}, false, "FR", 1, -2, false},           // no match, no Any: excluded
        {{{"US", 2}, {"Any", 6}}, false, "FR", 1, 6, false},           // Any with "none" stays 6
        {{{"US", 6}, {"Any", 4}}, false, "US", 1, -2, false},          // exact "none": excluded
        {{{"US", 2}, {"Any", 4}}, false, "us", 1, 4, false},           // case-sensitive
        {{{"US", 2}}, false, "", 5, 5, false},                         // empty code, no Any: unchanged
        {{{"US", 2}, {"Any", 3}}, false, nullptr, 5, 3, false},        // empty code takes Any
        {{{"US", 2}}, false, " US", 5, 5, false},                      // leading blank counts as empty
        {{{"US", 6}}, true, "US", 1, -2, false},                       // manual with "none" is not manual
        {{{"US", 2}}, true, "US", 1, 2, true},
        {{}, false, "US", 7, -2, false},
    };
    for (const RegionCase& c : cases) {
        CKovCfgGateway gateway;
        gateway.SetData("gw", nullptr, c.configured, false, c.manual, nullptr, false);
        for (const auto& [name, priority] : c.regions)
            gateway.AddRegionPriority(name, priority);
        // This call must come before the two checks below, as it changes m_iPriority and bManual.
        EXPECT_EQ(gateway.GetPriorityBaseOnRegion(c.code), c.expected) << (c.code ? c.code : "(null)");
        EXPECT_EQ(gateway.m_iPriority, c.expected);
        EXPECT_EQ(gateway.bManual, c.manualAfter) << (c.code ? c.code : "(null)");
    }
}

TEST(CKovCfgGateway, RegionLimits) {
    CKovCfgGateway gateway;
    kovtest::LogCapture log(2);
    gateway.AddRegionPriority(std::string(70, 'r').c_str(), 1);
    EXPECT_EQ(std::string(gateway.GetRegionName(0)), std::string(63, 'r'));
    EXPECT_TRUE(log.contains("region length exceed, truncated to [" + std::string(63, 'r') + "]!\n", 2));
    // The nameless entry still takes a slot. With the long name at 0, this one at 1 and R2 to R399
    // after them the 400 slots are full, so R400 is refused. Were it not counted, R400 would fit
    // and the last check would fail.
    gateway.AddRegionPriority(nullptr, 3);  // a region entry without a name
    for (int i = 2; i < 401; ++i)
        gateway.AddRegionPriority(("R" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(gateway.m_nRegions, 400u);
    EXPECT_TRUE(log.contains("region number exceed!\n", 2));
    EXPECT_EQ(gateway.GetPriorityBaseOnRegion("R399"), 399);
    EXPECT_EQ(gateway.GetPriorityBaseOnRegion("R400"), -2);
}

std::vector<unsigned char> client_bytes(const std::string& address) {
    std::vector<unsigned char> bytes(16, 0);
    if (address.find(':') == std::string::npos)
        inet_pton(AF_INET, address.c_str(), bytes.data() + 12);
    else
        inet_pton(AF_INET6, address.c_str(), bytes.data());
    return bytes;
}

// The same entries judged by python's ipaddress: a range by comparison, a
// network only when written with zero host bits (strict), else one address.
TEST(CKovCfgGateway, SourceAddressListsAgreeWithPython) {
    const std::vector<std::string> entries = {
        "10.0.0.0/8", "10.0.0.1/8", "10.0.0.5-10.0.0.9", "172.16.4.4", "192.168.0.0/33", "bogus",
        "1.2.3.4-bogus", "0.0.0.0/0", "2001:db8::/32", "2001:db8::1/32", "fd00::10-fd00::20", "fe80::1",
        "::/0", "2001:db8:ffff::/200", "::1/x",
    };
    const std::vector<std::string> clients = {
        "10.200.1.1", "10.0.0.9", "10.0.0.10", "172.16.4.4", "192.168.0.1", "11.0.0.1", "2001:db8:1::1",
        "fd00::15", "fd00::21", "fe80::1", "2001:db8:ffff::1",
    };
    kovtest::TempDir dir;
    std::ostringstream script;
    script << "import ipaddress\n"
              "entries = " << "[";
    // Entries and clients go between single quotes in the script, so none may hold a quote or a
    // backslash.
    for (const auto& e : entries)
        script << "'" << e << "',";
    script << "]\nclients = [";
    for (const auto& c : clients)
        script << "'" << c << "',";
    // An IPv6 prefix above 128 is cut to 128 here, since ip_network would refuse it:
    // 2001:db8:ffff::/200 becomes that single address and does not match 2001:db8:ffff::1.
    script << "]\n"
              "def match(e, c):\n"
              "    try:\n"
              "        if '-' in e[1:]:\n"
              "            a, b = e.split('-', 1)\n"
              "            a, b = ipaddress.ip_address(a), ipaddress.ip_address(b)\n"
              "            return a.version == c.version == b.version and a <= c <= b\n"
              "        if '/' in e[1:]:\n"
              "            n, l = e.split('/', 1)\n"
              "            if ipaddress.ip_address(n).version == 6 and l.isdigit() and int(l) > 128: l = '128'\n"
              "            net = ipaddress.ip_network(n + '/' + l, strict=True)\n"
              "            return net.version == c.version and c in net\n"
              "        a = ipaddress.ip_address(e)\n"
              "        return a.version == c.version and a == c\n"
              "    except ValueError:\n"
              "        return False\n"
              "for c in clients:\n"
              "    ca = ipaddress.ip_address(c)\n"
              "    print(''.join('1' if match(e, ca) else '0' for e in entries))\n";
    kovtest::write_file(dir.file("oracle.py"), script.str());
    int status = -1;
    std::string out = kovtest::command_output("/usr/bin/python3 " + dir.file("oracle.py"), &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    // The script prints one line per client and one digit per entry, so both loops must keep the
    // order of the two lists.
    for (const std::string& client : clients) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        bool ipv4 = client.find(':') == std::string::npos;
        std::vector<unsigned char> bytes = client_bytes(client);
        for (size_t i = 0; i < entries.size(); ++i) {
            // A new gateway holds one entry at a time, so no other entry can cause the match. The
            // entry goes into the list of the client's family even when it is written in the other
            // one; the script answers 0 there by comparing versions.
            CKovCfgGateway gateway;
            gateway.SetData("gw", nullptr, 1, true, false, nullptr, false);
            (ipv4 ? gateway.m_pVecIpV4List : gateway.m_pVecIpV6List)->emplace_back(entries[i].c_str());
            EXPECT_EQ(gateway.IsInSourceIpList(bytes.data(), ipv4), expected[i] == '1')
                << client << " against " << entries[i];
        }
    }
}

TEST(CKovCfgGateway, SourceListWalkStopsAtFirstMatch) {
    CKovCfgGateway gateway;
    gateway.SetData("gw", nullptr, 1, true, false, nullptr, false);
    // The walk must pass over an unreadable entry and a network with host bits set before the
    // range matches 10.0.0.9.
    gateway.m_pVecIpV4List->emplace_back("garbage");
    gateway.m_pVecIpV4List->emplace_back("10.0.0.1/8");
    gateway.m_pVecIpV4List->emplace_back("10.0.0.5-10.0.0.9");
    kovtest::LogCapture log(6);
    EXPECT_TRUE(gateway.IsInSourceIpList(client_bytes("10.0.0.9").data(), true));
    EXPECT_TRUE(log.contains("Found match of client ip in the source ip list!\n", 5));
    EXPECT_FALSE(gateway.IsInSourceIpList(client_bytes("10.0.0.9").data(), false)) << "no IPv6 list entries";
    EXPECT_TRUE(log.contains("Couldn't find match of client ip in the source ip list!\n", 6));
}

TEST(CKovInternalHostDetection, PairsMustBeComplete) {
    CKovInternalHostDetection ihd;
    // An IPv4 host without its address and an IPv6 address without its host do not make up a pair
    // between them.
    EXPECT_EQ(ihd.SetHostAndIP("h", nullptr, nullptr, "fd00::1"), -1);
    EXPECT_EQ(ihd.SetHostAndIP(nullptr, nullptr, "h6", "fd00::1"), 0);
    EXPECT_STREQ(ihd.GetIpv6Host(), "h6");
    // The "h" of the refused call must not have been kept.
    EXPECT_EQ(ihd.GetHost(), nullptr);
}

}  // namespace
