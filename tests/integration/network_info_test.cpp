/*
 * Compares the addresses the platform library reports with those the ip tool lists, inside a fresh
 * network namespace. The setup commands create interfaces of three kinds, and both listings are
 * then reduced to "interface address" strings. Comparing these as multisets ignores order but
 * catches a missing, extra or repeated address. Interface types are checked on the way.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <cjson/cJSON.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kovplatform/network_info.h"

using namespace kovplatform;

namespace {

// In a namespace of its own: a veth pair with IPv4, IPv6 and link-local
// addresses and a TUN interface; the host names must list exactly the
// addresses "ip -j addr" shows, each with its interface's type.
TEST(NetworkInfo, MatchesTheKernelsAddressList) {
    // Root is tested first, so unshare is not tried without it. The ip commands started below
    // inherit the new namespace.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    for (auto args : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"ip", "link", "set", "v0", "up"},
             {"ip", "link", "set", "v1", "up"},
             {"ip", "addr", "add", "192.0.2.10/24", "dev", "v0"},
             {"ip", "addr", "add", "2001:db8::10/64", "dev", "v0", "nodad"},
             {"ip", "addr", "add", "fe80::10/64", "dev", "v1", "nodad"},
             {"ip", "tuntap", "add", "mode", "tun", "name", "t0"},
             {"ip", "addr", "add", "10.8.0.2/32", "dev", "t0"}})
        ASSERT_EQ(kovtest::run_args(args), 0) << args[1] << " " << args[2];

    std::string text;
    ASSERT_EQ(kovtest::run_args({"ip", "-j", "addr"}, &text), 0);
    // The unique_ptr frees the parsed tree even when an assertion leaves the test early.
    std::unique_ptr<cJSON, void (*)(cJSON*)> links(cJSON_Parse(text.c_str()), cJSON_Delete);
    ASSERT_TRUE(links);
    std::multiset<std::string> expected;
    const cJSON* link = nullptr;
    cJSON_ArrayForEach(link, links.get()) {
        std::string name = cJSON_GetObjectItemCaseSensitive(link, "ifname")->valuestring;
        const cJSON* info = nullptr;
        cJSON_ArrayForEach(info, cJSON_GetObjectItemCaseSensitive(link, "addr_info"))
            expected.insert(name + " " + cJSON_GetObjectItemCaseSensitive(info, "local")->valuestring);
    }

    std::multiset<std::string> found;
    std::vector<HostNameInfo> names = get_host_names();
    for (const HostNameInfo& name : names) {
        // Domain names have no counterpart in the ip listing, so they are left out.
        if (name.type == HostNameType::DomainName)
            continue;
        found.insert(name.adapter->name + " " + name.raw_name);
        uint32_t type = name.adapter->iana_interface_type;
        if (name.adapter->name == "lo")
            EXPECT_EQ(type, kIanaLoopback);
        else if (name.adapter->name == "t0")
            EXPECT_EQ(type, kIanaTunnel);
        else
            EXPECT_EQ(type, kIanaEthernet) << name.adapter->name;
    }
    EXPECT_EQ(found, expected);
    // Spot checks that the listings are not merely equal, for instance both empty. They also pin
    // the link-local address to its plain form, without a scope suffix.
    EXPECT_EQ(found.count("v1 fe80::10"), 1u);
    EXPECT_EQ(found.count("v0 2001:db8::10"), 1u);
    EXPECT_EQ(found.count("t0 10.8.0.2"), 1u);
}

}  // namespace
