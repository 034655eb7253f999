// Which internal gateways the list takes for the device's source addresses
// toward the internal host detection addresses (the portal's addresses when
// the configuration names none), the re-parse mark when no source
// address can be found, and the gateways that DHCP options name.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "config/CKovPortalCfg.h"
#include "service_test_support.h"

namespace {

// A service whose source address toward each remote host is scripted (the
// lists it hosts take it through Script).
class SourceService : public kovtest::TestService {
public:
    using CKovMSService::m_strPredefinedOsType;
    void Script(CKovGatewayList& list) {
        list.m_sourceAddressToward = [this](const char* host, unsigned char* address, int* length) {
            return SourceToward(host, address, length);
        };
    }
    bool SourceToward(const char* host, unsigned char* address, int* length) {
        asked.push_back(host);
        auto it = sources.find(host);
        if (it == sources.end())
            return false;
        std::memset(address, 0, 16);
        if (inet_pton(AF_INET, it->second.c_str(), address + 12) == 1) {
            *length = 4;
            return true;
        }
        *length = 16;
        return inet_pton(AF_INET6, it->second.c_str(), address) == 1;
    }
    std::map<std::string, std::string> sources;  // remote host -> source address
    std::vector<std::string> asked;
};

// Four internal gateways: A for 10.1.0.0/16, B for 10.2.0.0/16 and
// fd00:2::/32, C for fd00:3::/32 only, D without lists (always taken).
std::string config(const std::string& ihd) {
    return "<policy><agent-ui/>" + ihd +
           "<gateways><internal><list>"
           "<entry name=\"192.0.2.11\"><description>A</description>"
           "<source-ip-v4><member>10.1.0.0/16</member></source-ip-v4></entry>"
           "<entry name=\"192.0.2.12\"><description>B</description>"
           "<source-ip-v4><member>10.2.0.0/16</member></source-ip-v4>"
           "<source-ip-v6><member>fd00:2::/32</member></source-ip-v6></entry>"
           "<entry name=\"192.0.2.13\"><description>C</description>"
           "<source-ip-v6><member>fd00:3::/32</member></source-ip-v6></entry>"
           "<entry name=\"192.0.2.14\"><description>D</description></entry>"
           "</list></internal></gateways></policy>";
}

constexpr char kIhd[] =
    "<internal-host-detection><host>ihd.test</host><ip-address>10.250.0.1</ip-address>"
    "<ipv6-host>ihd6.test</ipv6-host><ipv6-address>fd00:250::1</ipv6-address></internal-host-detection>";

struct SelectionCase {
    const char* name;
    const char* ihd;       // the configuration's internal host detection
    const char* sourceV4;  // toward the IPv4 remote ("": none)
    const char* sourceV6;  // toward the IPv6 remote ("": none)
    std::vector<std::string> selected;
    bool reparse;
};

class InternalSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(InternalSelection, FollowsTheSourceAddress) {
    const SelectionCase& c = GetParam();
    kovtest::ServiceStateDir dir;
    SourceService service;
    service.Portal().Address().SetResolved("10.250.9.9", "fd00:250::9");
    const bool fromIhd = c.ihd[0] != '\0';
    const std::string remoteV4 = fromIhd ? "10.250.0.1" : "10.250.9.9";
    const std::string remoteV6 = fromIhd ? "fd00:250::1" : "fd00:250::9";
    if (c.sourceV4[0])
        service.sources[remoteV4] = c.sourceV4;
    if (c.sourceV6[0])
        service.sources[remoteV6] = c.sourceV6;
    CKovPortalCfg cfg;
    ASSERT_EQ(cfg.ParseConfig(config(c.ihd).c_str(), ""), 0);

    CKovGatewayList list(&service);
    service.Script(list);
    ASSERT_EQ(list.ParseCfg(&cfg), 0);
    std::vector<std::string> selected;
    for (int i = 0; i < list.GetInternalCount(); ++i)
        selected.push_back(list.GetInternalGateway(i)->m_szDescription);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(service.IsReparseGatewayList(), c.reparse);
    EXPECT_EQ(service.asked, (std::vector<std::string>{remoteV4, remoteV6}));
    for (int i = 0; i < list.GetInternalCount(); ++i)
        EXPECT_EQ(list.GetInternalGateway(i)->m_host, &service);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InternalSelection,
    ::testing::Values(
        SelectionCase{"v4_in_a", kIhd, "10.1.4.4", "", {"A", "D"}, false},
        SelectionCase{"v4_in_b", kIhd, "10.2.0.7", "", {"B", "D"}, false},
        SelectionCase{"v4_in_none", kIhd, "10.3.0.1", "", {"D"}, false},
        SelectionCase{"v6_in_b", kIhd, "", "fd00:2::5", {"B", "D"}, false},
        SelectionCase{"v6_in_c", kIhd, "", "fd00:3:1::5", {"C", "D"}, false},
        SelectionCase{"v4_a_and_v6_c", kIhd, "10.1.0.1", "fd00:3::1", {"A", "C", "D"}, false},
        SelectionCase{"v4_and_v6_both_b", kIhd, "10.2.1.1", "fd00:2::1", {"B", "D"}, false},
        // No source address: only the gateway without lists, and the list
        // is parsed again later.
        SelectionCase{"no_source", kIhd, "", "", {"D"}, false},
        // Without internal host detection the portal's addresses are the
        // remote hosts.
        SelectionCase{"portal_addresses", "", "10.1.0.9", "", {"A", "D"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no source address and no gateway free of lists, nothing is selected
// and the list is marked for a new parse.
TEST(InternalSelectionMark, NoSourceAndNoListFreeGatewayMarksReparse) {
    kovtest::ServiceStateDir dir;
    SourceService service;
    CKovPortalCfg cfg;
    ASSERT_EQ(cfg.ParseConfig(("<policy><agent-ui/>" + std::string(kIhd) +
                               "<gateways><internal><list><entry name=\"192.0.2.11\"><source-ip-v4>"
                               "<member>10.1.0.0/16</member></source-ip-v4></entry></list></internal>"
                               "</gateways></policy>")
                                  .c_str(),
                              ""),
              0);
    CKovGatewayList list(&service);
    service.Script(list);
    ASSERT_EQ(list.ParseCfg(&cfg), 0);
    EXPECT_EQ(list.GetInternalCount(), 0);
    EXPECT_TRUE(service.IsReparseGatewayList());
}

// A list whose DHCP-named hosts are scripted.
class DhcpNamedList : public CKovGatewayList {
public:
    using CKovGatewayList::CKovGatewayList;
    std::vector<std::string> ReadDhcpOptionGateways(const std::vector<int>& codes) override {
        asked_codes = codes;
        return hosts;
    }
    std::vector<std::string> hosts;
    std::vector<int> asked_codes;
};

// Gateways that DHCP options name follow the ones the source address
// chose, where the client reads the options (client OS "Windows"): one per
// configured option code at most, and none that the source selection
// already took.
TEST(InternalSelectionDhcp, NamedGatewaysFollowTheSourceSelection) {
    const struct {
        const char* name;
        const char* clientOs;
        std::vector<std::string> hosts;
        std::vector<std::string> selected;  // descriptions, then hosts
    } cases[] = {
        {"two new hosts", "Windows", {"192.0.2.21", "192.0.2.22"}, {"A", "192.0.2.21", "192.0.2.22"}},
        {"one per option code", "Windows", {"192.0.2.21", "192.0.2.22", "192.0.2.23"}, {"A", "192.0.2.21", "192.0.2.22"}},
        {"already selected by source", "Windows", {"192.0.2.11", "192.0.2.22"}, {"A", "192.0.2.22"}},
        {"not read on this client", "", {"192.0.2.21"}, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::ServiceStateDir dir;
        auto* manager = new CControlManagerWin10();
        g_controlManager = manager;
        SourceService service;
        manager->kovMSService = &service;
        service.m_strPredefinedOsType = c.clientOs;
        service.sources["10.250.0.1"] = "10.1.0.5";
        CKovPortalCfg cfg;
        ASSERT_EQ(cfg.ParseConfig(("<policy><agent-ui/>" + std::string(kIhd) +
                                   "<gateways><internal><dhcp-option-code><member>224</member><member>225</member>"
                                   "</dhcp-option-code><list><entry name=\"192.0.2.11\"><description>A</description>"
                                   "<source-ip-v4><member>10.1.0.0/16</member></source-ip-v4></entry></list>"
                                   "</internal></gateways></policy>")
                                      .c_str(),
                                  ""),
                  0);
        DhcpNamedList list(&service);
        service.Script(list);
        list.hosts = c.hosts;
        ASSERT_EQ(list.ParseCfg(&cfg), 0);
        std::vector<std::string> selected;
        for (int i = 0; i < list.GetInternalCount(); ++i) {
            const CKovGateway* gateway = list.GetInternalGateway(i);
            selected.push_back(i == 0 ? gateway->m_szDescription : gateway->GetHost());
            if (i > 0) {
                EXPECT_STREQ(gateway->m_szDescription, "Selected by DHCP options");
            }
        }
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(list.asked_codes, c.clientOs[0] ? std::vector<int>({224, 225}) : std::vector<int>());
        manager->kovMSService = nullptr;
        CControlManager::ReleaseInstance();
    }
}

}  // namespace
