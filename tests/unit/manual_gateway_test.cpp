// Manual gateway selection with stand-in gateways: unknown, the connected
// one, unreachable (falls back to discovery), success, invalid credentials.
#include <gtest/gtest.h>

#include <cstring>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "tunnel/CKovMSVpn.h"
#include "conversation_test_support.h"
#include "log_capture.h"
#include "service/kov_agent_request.h"

namespace {

// Replaces the steps that would reach the network with flags the tests set. As built it is
// reachable, but its tunnel fails without blaming the credentials.
class StandInGateway : public CKovGateway {
public:
    using CKovGateway::CKovGateway;
    // Bad credentials are reported through the member, apart from the return value; that is how a
    // caller can tell them from a plain failure.
    int CreateTunnelToGateway() override {
        ++attempts;
        if (invalidCredential)
            m_bInvalidUserCredential = 1;
        return succeed ? 1 : 0;
    }
    // Names are never resolved here: the test sends nothing anywhere.
    bool ProcessGatewayItemHost() override {
        m_bHostProcessed = 1;
        return true;
    }
    // The error text is set on success too, so only the return value and the client address tell
    // the outcomes apart.
    int GetClientIpForGateway(bool) override {
        m_strLastError = "no route";
        if (reachable)
            std::strcpy(m_szClientIP, "192.0.2.100");
        return reachable ? 1 : 0;
    }
    bool succeed = false;
    bool reachable = true;
    bool invalidCredential = false;
    int attempts = 0;
};

class ManualGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.service->m_gwList = new CKovGatewayList(f_.service);
        // The pointer is kept beside the list's, so a test can still change the flags and read the
        // attempt count.
        gateway_ = new StandInGateway(f_.service, "gw.example");
        gateway_->m_pszRemoteHost = kov_strdup("192.0.2.7");
        f_.service->m_gwList->AddExternalGateway(gateway_);
    }
    // Sends the name through the same parsing as a request text, then checks what holds after
    // every selection. The name is inserted unescaped, so it must not contain markup.
    void Select(const char* name) {
        std::string text = std::string("<request><type>manual-gateway</type><gateway>") + name + "</gateway></request>";
        CObjDB request;
        ASSERT_TRUE(request.SetDoc(text.c_str()));
        const KovGatewayAnswer answer = kov_gateway_answer_from_request(request);
        f_.service->ProcessManualSetGateway(&answer, nullptr, true, true);
        EXPECT_EQ(f_.service->m_gatewayChoice.ManualState(), 0) << "every exit resets the state";
        EXPECT_FALSE(f_.service->GetRequestLock().owned_by_caller());
    }
    kovtest::ConversationFixture f_;
    StandInGateway* gateway_ = nullptr;
};

TEST_F(ManualGatewayTest, UnknownGatewayChangesOnlyTheManualText) {
    // The capture has to exist before Select, which is what writes the line.
    kovtest::LogCapture log(2);
    Select("elsewhere");
    EXPECT_TRUE(log.contains("Cannot retrieve gateway ip while processing manual set gateway.", 2));
    EXPECT_STREQ(f_.service->m_gatewayChoice.ManualGateway().c_str(), "elsewhere");
    EXPECT_EQ(gateway_->attempts, 0);
    EXPECT_EQ(f_.service->m_user.m_nUserProfileType, 2);
}

TEST_F(ManualGatewayTest, TheConnectedGatewayOnlyGetsAStatusReply) {
    // Two things make the gateway the connected one: a VPN marked connected and the list's best
    // gateway being the one asked for.
    CKovMSVpn vpn(f_.service);
    vpn.m_connected = 1;
    f_.manager->m_vpn = &vpn;
    f_.service->m_gwList->m_pBestGateway = gateway_;
    Select("gw.example");
    // The VPN is local to this test while the manager belongs to the fixture, so the pointer is
    // cleared before the VPN is destroyed.
    f_.manager->m_vpn = nullptr;
    EXPECT_EQ(gateway_->attempts, 0);
    EXPECT_FALSE(f_.agent.LastReply("status").empty());
}

TEST_F(ManualGatewayTest, UnreachableGatewayFallsBackToDiscovery) {
    // Takes away the host set in SetUp, so neither a known host nor a client address is left to
    // connect with.
    delete[] gateway_->m_pszRemoteHost;
    gateway_->m_pszRemoteHost = nullptr;
    gateway_->reachable = false;
    Select("gw.example");
    EXPECT_EQ(gateway_->attempts, 0);
    EXPECT_TRUE(f_.service->m_hNetworkDiscoverEvent->is_set());
    std::string failed = f_.agent.LastReply("gateway-failed");
    EXPECT_NE(failed.find("<GatewayType>manual selected</GatewayType>"), std::string::npos) << failed;
    EXPECT_STREQ(f_.service->GetState().c_str(), "Disconnected");
}

TEST_F(ManualGatewayTest, SuccessMarksDiscoveryReadyAndTheManualConnectMode) {
    gateway_->succeed = true;
    Select("gw.example");
    EXPECT_EQ(gateway_->attempts, 1);
    EXPECT_TRUE(gateway_->m_bSelectedManually);
    EXPECT_TRUE(f_.service->m_hNetworkDiscoverReadyEvent->is_set());
    EXPECT_EQ(f_.service->Mode().ConnectMode(), 1u);
    // A set discover event is the mark of the fallback, so a successful selection must leave it
    // alone.
    EXPECT_FALSE(f_.service->m_hNetworkDiscoverEvent->is_set());
}

TEST_F(ManualGatewayTest, InvalidCredentialsWaitForTheUser) {
    // The tunnel still fails here; only the credential flag differs from an ordinary failure, and
    // it turns the outcome into a challenge for the user.
    gateway_->invalidCredential = true;
    Select("gw.example");
    EXPECT_TRUE(f_.service->m_gatewayChoice.ManualChallengeNeeded());
    EXPECT_FALSE(f_.service->m_hNetworkDiscoverEvent->is_set()) << "no fallback";
    EXPECT_STREQ(f_.service->GetState().c_str(), "Disconnected");
}

}  // namespace
