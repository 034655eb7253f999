// The DNS code's view of the control manager: the split-tunnel tables that
// SPInit builds answer its name and alias questions, its domain counts and
// video exclusion, and what a DNS answer teaches lands in those tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_dns.h"
#include "frame_tunnel.h"
#include "tunnel/kov_split_dns_env.h"
#include "service_test_support.h"

namespace {

// A control manager that records the address records meant for the
// packet enforcer.
class RecordingManager : public CControlManager {
public:
    int SPSetParameters(int type, const void* data, int length, void* /*callback*/) override {
        const auto* records = static_cast<const SPAddressRecord*>(data);
        for (int i = 0; data && i < length / static_cast<int>(sizeof(SPAddressRecord)); ++i)
            handed.push_back({type, records[i]});
        return 0;
    }
    std::vector<std::pair<int, SPAddressRecord>> handed;
};

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

class SplitDnsManagerEnv : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = new RecordingManager();
        g_controlManager = manager_;
        auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
        config->m_includeDomains = {CString("intra.example"), CString("*.wiki.example")};
        config->m_excludeDomains = {CString("*.corp.example:443")};
        config->m_bExcludeVideo = true;
        config->m_localIPv4 = htonl(0xC0A80002);  // no lookup of the local address
        config->m_localIPv6[15] = 1;
        delete manager_->ReplaceConfig(config.release());
        ASSERT_EQ(manager_->SPInit(), 0);
        manager_->m_bSplitTunnelDomainApp = true;
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }

    kovtest::ServiceStateDir state_;
    RecordingManager* manager_ = nullptr;
};

TEST_F(SplitDnsManagerEnv, AnswersFromTheControlManagersTables) {
    CKovSplitDnsManagerEnv env;
    EXPECT_EQ(env.IncludeDomainCount(), 2u);
    EXPECT_EQ(env.ExcludeDomainCount(), 1u);
    EXPECT_TRUE(env.ExcludeVideo());
    EXPECT_TRUE(env.SplitTunnelEnabled());
    int type = KOV_SP_LIST_ANY, index = -1, wildcard = -1;
    uint16_t ports[kov_sp_max_ports] = {};
    uint32_t count = 0;
    ASSERT_EQ(env.SPNameMatch("host.CORP.example", &type, ports, &count, &index, &wildcard), 0);
    EXPECT_EQ(type, KOV_SP_LIST_EXCLUDE);
    EXPECT_EQ(wildcard, 1);
    EXPECT_EQ(ports[0], htons(443));
    ASSERT_EQ(env.SPAddCNAME("alias.cdn.example", KOV_SP_LIST_INCLUDE, 0, 0, 60), 0);
    ASSERT_EQ(env.SPCNameMatch("alias.cdn.example", &type, &wildcard, ports, &count, &index), 0);
    EXPECT_EQ(type, KOV_SP_LIST_INCLUDE);

    // The tables cleaned up: no rule, no count, no video exclusion.
    ASSERT_EQ(manager_->SPCleanup(true), 0);
    EXPECT_EQ(env.IncludeDomainCount() + env.ExcludeDomainCount(), 0u);
    EXPECT_FALSE(env.ExcludeVideo());
    type = KOV_SP_LIST_ANY;
    EXPECT_EQ(env.SPNameMatch("host.corp.example", &type, ports, &count, &index, &wildcard), -1);
    EXPECT_EQ(env.SPCNameMatch("alias.cdn.example", &type, &wildcard, nullptr, nullptr, nullptr), -1);
}

TEST_F(SplitDnsManagerEnv, ADnsAnswerTeachesTheControlManager) {
    // ads.corp.example -> edge.corp.example -> a.edge.corp.example A 192.0.2.7.
    const std::vector<uint8_t> message = from_hex(
        "000781800001000300000000"
        "0361647304636f7270076578616d706c650000010001"
        "c00c000500010000003c00070465646765c010"
        "c02e000500010000003c00040161c02e"
        "c04100010001" "0000012c" "0004" "c0000207");
    // Aliases are learned and addresses handed on only over a tunnel that
    // is up with its network set up.
    kovtest::FrameTunnel tunnel;
    tunnel.m_connected = 1;
    manager_->m_bNetworkSetUp = 1;
    CKovSplitDnsManagerEnv env(&tunnel);
    env.SentQueries().Note(7, "ads.corp.example", 1, env.NowSeconds());
    CKovDnsResponse response;
    ASSERT_EQ(response.Parse(message.data(), static_cast<uint32_t>(message.size()), false,
                             static_cast<uint32_t>(message.size()), nullptr, env),
              0);
    for (const char* alias : {"edge.corp.example", "a.edge.corp.example"}) {
        int type = 0, wildcard = 0;
        ASSERT_EQ(manager_->SPCNameMatch(alias, &type, &wildcard, nullptr, nullptr, nullptr), 0) << alias;
        EXPECT_EQ(type, KOV_SP_LIST_EXCLUDE);
        EXPECT_EQ(wildcard, 1);
    }
    ASSERT_EQ(manager_->handed.size(), 1u);
    EXPECT_EQ(manager_->handed[0].first, KOV_SP_LIST_EXCLUDE);
    EXPECT_EQ(manager_->handed[0].second.port, htons(443));
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
    EXPECT_EQ(std::memcmp(manager_->handed[0].second.address, mapped, 16), 0);
}

TEST(SplitDnsManagerEnvWithoutManager, MatchesNothing) {
    ASSERT_EQ(g_controlManager, nullptr);
    CKovSplitDnsManagerEnv env;
    int type = KOV_SP_LIST_ANY, index = 0, wildcard = 0;
    uint16_t ports[kov_sp_max_ports] = {};
    uint32_t count = 0;
    EXPECT_EQ(env.SPNameMatch("host.corp.example", &type, ports, &count, &index, &wildcard), -1);
    EXPECT_EQ(env.SPCNameMatch("host.corp.example", &type, &wildcard, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(env.SPAddCNAME("host.corp.example", KOV_SP_LIST_INCLUDE, 0, 0, 60), -1);
    EXPECT_EQ(env.IncludeDomainCount() + env.ExcludeDomainCount(), 0u);
    EXPECT_FALSE(env.ExcludeVideo());
}

}  // namespace
