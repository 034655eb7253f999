// The plug-in's status line, from the status reply the service builds.
#include <gtest/gtest.h>

#include <string>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "tunnel/CKovMSVpn.h"
#include "TirnelImpl_status.h"
#include "conversation_test_support.h"
#include "kov_server_msg.h"
#include "kov_util.h"

namespace {

class StatusLine : public ::testing::Test {
protected:
    // A connected IPsec tunnel with its counters, through the best gateway.
    void Connect() {
        vpn_ = new CKovMSVpn(f_.service);
        vpn_->m_connected = 1;
        vpn_->m_stats.packetsSent = 12;
        vpn_->m_stats.bytesSent = 1008;
        vpn_->m_stats.packetsReceived = 10;
        vpn_->m_stats.bytesReceived = 840;
        vpn_->m_strVifIPv4 = "10.99.0.2";
        f_.manager->m_vpn = vpn_;
        f_.service->m_gwList = new CKovGatewayList(f_.service);
        auto* gateway = new CKovGateway(f_.service, "gw.example");
        gateway->m_pszRemoteHost = kov_strdup("192.0.2.1");
        f_.service->m_gwList->AddExternalGateway(gateway);
        f_.service->m_gwList->m_pBestGateway = gateway;
    }
    void TearDown() override {
        f_.manager->m_vpn = nullptr;
        delete vpn_;
    }
    std::string Reply() { return f_.service->BuildResponseText(KOV_SERVER_STATUS, nullptr); }

    kovtest::ConversationFixture f_;
    CKovMSVpn* vpn_ = nullptr;
};

TEST_F(StatusLine, ConnectedTunnelGivesEveryField) {
    Connect();
    std::string line = kov_status_line_from_reply(Reply(), "aes-128-cbc", "sha1");
    EXPECT_EQ(line.rfind("gateway 192.0.2.1, IPSec aes-128-cbc/sha1, address 10.99.0.2, up ", 0), 0u) << line;
    // The tunnel's own counters (keep-alives among them) are not the
    // interface's: the host adds those, as its ending line counts them.
    EXPECT_EQ(line.find("packets"), std::string::npos) << line;
    // An AEAD cipher is named alone; a second address joins the first.
    vpn_->m_strVifIPv6 = "fd00::2";
    line = kov_status_line_from_reply(Reply(), "aes-256-gcm", "sha1");
    EXPECT_NE(line.find(", IPSec aes-256-gcm, addresses 10.99.0.2 fd00::2, up "), std::string::npos) << line;
}

// Two gateways may share an address: a port other than the default one is
// part of the gateway's name.
TEST_F(StatusLine, TheGatewaysPortIsKept) {
    Connect();
    CKovGateway* gateway = f_.service->m_gwList->m_pBestGateway;
    gateway->m_nPort = 4443;
    std::string line = kov_status_line_from_reply(Reply(), "aes-128-cbc", "sha1");
    EXPECT_EQ(line.rfind("gateway 192.0.2.1:4443, IPSec ", 0), 0u) << line;
    gateway->m_bUseIpv6 = 1;
    kov_strlcpy(gateway->m_szRemoteHostV6, "2001:db8::1", sizeof gateway->m_szRemoteHostV6);
    line = kov_status_line_from_reply(Reply(), "aes-128-cbc", "sha1");
    EXPECT_EQ(line.rfind("gateway [2001:db8::1]:4443, IPSec ", 0), 0u) << line;
    gateway->m_nPort = 443;
    line = kov_status_line_from_reply(Reply(), "aes-128-cbc", "sha1");
    EXPECT_EQ(line.rfind("gateway 2001:db8::1, IPSec ", 0), 0u) << line;
}

TEST_F(StatusLine, OtherRepliesSayWhatTheyAre) {
    EXPECT_EQ(kov_status_line_from_reply(Reply(), "", ""), "tunnel not connected (Disconnected)");
    EXPECT_EQ(kov_status_line_from_reply("", "", ""), "no status reply");
    EXPECT_EQ(kov_status_line_from_reply("<response><type>status", "", ""), "no status reply");
    Connect();
    vpn_->m_retrying = 1;
    EXPECT_EQ(kov_status_line_from_reply(Reply(), "", "").rfind("restoring the tunnel; gateway 192.0.2.1, IPSec, ", 0),
              0u);
}

}  // namespace
