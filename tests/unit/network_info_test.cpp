/*
 * Checks how network interfaces are given their IANA types and how the machine's host names are
 * listed. The type mapping is tried first on plain arguments, then through the reader that
 * collects them from a folder tree laid out like sysfs, built in a temporary folder so the
 * machine's own interfaces play no part. The host name test asks the real machine, so it checks
 * only the order and form of the list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <net/if_arp.h>

#include "kovplatform/network_info.h"
#include "test_support.h"

using namespace kovplatform;

namespace {

TEST(NetworkInfo, LinkTypesMapToIanaTypes) {
    struct Case {
        unsigned link_type;
        bool wireless;
        const char* devtype;
        uint32_t iana;
    };
    // ARPHRD_ETHER alone does not settle the type: the wireless flag or a device type of "wlan"
    // makes it Wi-Fi, and "wwan" makes it mobile.
    const Case cases[] = {
        {ARPHRD_ETHER, false, "", kIanaEthernet},  {ARPHRD_ETHER, true, "", kIanaWifi},
        {ARPHRD_ETHER, false, "wlan", kIanaWifi},  {ARPHRD_ETHER, false, "wwan", kIanaWwan},
        {ARPHRD_LOOPBACK, false, "", kIanaLoopback}, {ARPHRD_PPP, false, "", kIanaPpp},
        {ARPHRD_NONE, false, "", kIanaTunnel},     {ARPHRD_SIT, false, "", kIanaTunnel},
        {ARPHRD_IEEE1394, false, "", kIanaFirewire}, {519 /* raw IP */, false, "", kIanaWwan},
        {ARPHRD_INFINIBAND, false, "", kIanaOther},
    };
    for (const Case& c : cases)
        EXPECT_EQ(iana_interface_type(c.link_type, c.wireless, c.devtype), c.iana)
            << c.link_type << " " << c.devtype;
}

TEST(NetworkInfo, ReadsTypesFromSysfs) {
    kovtest::TempDir sysfs;
    auto make = [&](const std::string& name, const std::string& type, const std::string& uevent) {
        mkdir(sysfs.file(name).c_str(), 0700);
        kovtest::write_file(sysfs.file(name + "/type"), type);
        if (!uevent.empty())
            kovtest::write_file(sysfs.file(name + "/uevent"), uevent);
    };
    make("eth0", "1\n", "INTERFACE=eth0\nIFINDEX=2\n");
    make("wlan0", "1\n", "DEVTYPE=wlan\nINTERFACE=wlan0\n");
    make("wl1", "1\n", "");
    // With no uevent file, this folder is all that sets wl1 apart from wired Ethernet, as both
    // have type 1.
    mkdir(sysfs.file("wl1/phy80211").c_str(), 0700);
    make("tun0", "65534\n", "");
    make("junk", "ether\n", "");
    // Too large for a 32-bit unsigned value, whose maximum is 4294967295; it must give kIanaOther,
    // not a wrapped number.
    make("huge", "99999999999\n", "");
    EXPECT_EQ(iana_interface_type_of("eth0", sysfs.path()), kIanaEthernet);
    EXPECT_EQ(iana_interface_type_of("wlan0", sysfs.path()), kIanaWifi);
    EXPECT_EQ(iana_interface_type_of("wl1", sysfs.path()), kIanaWifi);
    EXPECT_EQ(iana_interface_type_of("tun0", sysfs.path()), kIanaTunnel);
    EXPECT_EQ(iana_interface_type_of("junk", sysfs.path()), kIanaOther);
    EXPECT_EQ(iana_interface_type_of("huge", sysfs.path()), kIanaOther);
    EXPECT_EQ(iana_interface_type_of("missing", sysfs.path()), kIanaOther);
    EXPECT_EQ(iana_interface_type_of("../eth0", sysfs.path()), kIanaOther);
}

TEST(NetworkInfo, HostNamesComeWithTheirAdapters) {
    std::vector<HostNameInfo> names = get_host_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front().type, HostNameType::DomainName);
    EXPECT_FALSE(names.front().adapter);
    // Entry 0 is the machine's name and has no adapter; the entries after it are addresses, and
    // each must have one.
    for (size_t i = 1; i < names.size(); ++i) {
        ASSERT_TRUE(names[i].adapter) << names[i].raw_name;
        EXPECT_TRUE(names[i].type == HostNameType::Ipv4 || names[i].type == HostNameType::Ipv6);
        // An IPv6 zone, as in fe80::1%eth0, must not be left in the name.
        EXPECT_EQ(names[i].raw_name.find('%'), std::string::npos);
        if (names[i].raw_name == "127.0.0.1") {
            EXPECT_EQ(names[i].adapter->iana_interface_type, kIanaLoopback);
        }
    }
}

}  // namespace
