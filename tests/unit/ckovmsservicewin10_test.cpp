// The service of this platform: first-run check, host id, saved user name,
// agent-side replies and the VPN status reported to the plug-in.
#include <gtest/gtest.h>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "control_manager_cycle.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// The plug-in's side of the control manager. It hands out one fixed pair of vault credentials and
// keeps what it was last told. OnConnectionFinished and SetVpnStatus both write lastMessage, so a
// test must compare it before it triggers the next report. A null message is stored as empty text.
class RecordingSink : public kovtest::CountingSink {
public:
    bool GetCredential(CString& user, CString& password) override {
        user = "vault-user";
        password = "vault-secret";
        return true;
    }
    void OnConnectionFinished(bool connected, const char* message) override {
        finished = true;
        lastConnected = connected;
        lastMessage = message ? message : "";
    }
    bool HasTunnelTransport() override { return transport; }
    void SetVpnStatus(int status, const char* message) override {
        lastStatus = status;
        lastMessage = message ? message : "";
    }
    bool transport = false;
    bool finished = false;
    // Starts as true so that the expected false can only come from a call of OnConnectionFinished.
    bool lastConnected = true;
    std::string lastMessage;
};

class Win10Test : public ::testing::Test {
protected:
    // The sink has to be in place before a test builds a service, because building one is enough
    // to reach the vault, as the first-run test shows. For that reason the fixture holds no
    // service itself and each test makes its own.
    void SetUp() override {
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        manager_->SetAgentSink(&sink_);
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }

    kovtest::ServiceStateDir dir_;
    RecordingSink sink_;
    CControlManagerWin10* manager_ = nullptr;
};

// Both services use the same state directory, one after the other. The first finds no trace of an
// earlier run and clears the vault; the second finds the trace, so the count stays at 1.
TEST_F(Win10Test, FirstRunClearsTheVaultOnce) {
    { kovtest::TestService first; }
    { kovtest::TestService second; }
    EXPECT_EQ(sink_.clears, 1);
}

TEST_F(Win10Test, AuthTypesDecideTheCurrentCredential) {
    {
        kovtest::TestService service;  // "AuthTypes" absent: 32
        EXPECT_EQ(service.GetAuthTypes(), 32);
        EXPECT_STREQ(service.GetAgentUserName().c_str(), "vault-user");
        EXPECT_STREQ(service.GetAgentPassword().c_str(), "vault-secret");
        // Written as a decimal number: 0x41 is 4 * 16 + 1 = 65. The block then ends, so the next
        // service can learn the value only from the stored setting.
        service.SetAuthTypes(0x41);
    }
    EXPECT_EQ(kovtest::get_setting("KovSetup", "AuthTypes"), "65");
    kovtest::TestService service;
    EXPECT_STREQ(service.GetAgentUserName().c_str(), "vault-user");
    // With 65 in place of 32 the vault still supplies the user name, but its password is no longer
    // used.
    EXPECT_TRUE(service.GetAgentPassword().empty());
}

TEST_F(Win10Test, SavedUserNameIsStoredEncipheredAndBinarySafe) {
    {
        kovtest::TestService service;
        // UTF-8 text of 11 bytes, four of them above 0x7f. The letter j and the hyphen are not
        // hexadecimal digits, so each ends the escape before it; a letter from a to f there would
        // be swallowed by the escape.
        service.SetSavedUserName("d\xc3\xa9j\xc3\xa0-user");
    }
    std::string stored;
    CKovRegKey setup("KovSetup", 1);
    ASSERT_EQ(setup.GetRegBinary("Username", stored), 0);
    // Whole blocks of 16 bytes: the 11 bytes of the name cannot have been stored as they are.
    EXPECT_EQ(stored.size() % 16, 0u);
    EXPECT_EQ(stored.find("user"), std::string::npos);
    kovtest::TestService service;
    EXPECT_STREQ(service.GetSavedUserName().c_str(), "d\xc3\xa9j\xc3\xa0-user");
}

TEST_F(Win10Test, HostIdIsKeptOnceMade) {
    kovtest::TestService service;
    CString first = service.RetrieveHostId();
    ASSERT_FALSE(first.IsEmpty());
    kovtest::TestService again;
    EXPECT_STREQ(again.RetrieveHostId().c_str(), first.c_str());
    // An id already in the settings wins over the one made above and is returned unchanged.
    kovtest::put_setting("KovQvS", "DeviceID", "12345");
    kovtest::TestService stored;
    EXPECT_STREQ(stored.RetrieveHostId().c_str(), "12345");
}

TEST_F(Win10Test, AgentConfigAndPortalStatusReplies) {
    kovtest::TestService service;
    CObjDB reply;
    ASSERT_TRUE(reply.SetDoc("<response><agent-config><can-continue-if-portal-cert-invalid>No"
                             "</can-continue-if-portal-cert-invalid></agent-config>"
                             "<portal-status>Invalid portal</portal-status></response>"));
    // This handler takes the agent-config element, whereas HandlePortalStatus below takes the
    // whole reply.
    service.HandleAgentConfig(reply.GetRoot()->GetValue("agent-config"));
    EXPECT_TRUE(service.CanIgnoreInvalidServerCert());  // "No" is not "no"
    CObjDB no;
    ASSERT_TRUE(no.SetDoc("<response><agent-config><can-continue-if-portal-cert-invalid>no"
                          "</can-continue-if-portal-cert-invalid></agent-config></response>"));
    service.HandleAgentConfig(no.GetRoot()->GetValue("agent-config"));
    EXPECT_FALSE(service.CanIgnoreInvalidServerCert());
    EXPECT_EQ(kovtest::get_setting("KovSetup", "CanIgnoreInvalidServerCert"), "0");

    // The portal's own text, "Invalid portal", does not reach the plug-in; it gets a failed
    // connection with a fixed message.
    service.HandlePortalStatus(&reply);
    EXPECT_TRUE(sink_.finished);
    EXPECT_FALSE(sink_.lastConnected);
    EXPECT_EQ(sink_.lastMessage, "Could not connect to portal");
}

// A connected status is passed on only if the sink has a tunnel transport. Without one the plug-in
// is told of a disconnect, and the network type picks the message.
TEST_F(Win10Test, VpnStatusReportedToThePlugin) {
    kovtest::TestService service;
    service.SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    EXPECT_EQ(sink_.lastStatus, QV_VPN_STATUS_DISCONNECTED);
    EXPECT_EQ(sink_.lastMessage, "Cannot setup VPN connection!");
    service.SetNetworkTypeValue(KOV_NETWORK_INTERNAL);
    service.SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    EXPECT_EQ(sink_.lastMessage, "Internal GW is not supported.");
    sink_.transport = true;
    // The network type is still internal here, so the transport alone decides that the connected
    // status goes through.
    service.SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
    EXPECT_EQ(sink_.lastStatus, QV_VPN_STATUS_CONNECTED);
    service.SetVpnStatus(QV_VPN_STATUS_DISCONNECTED, 0);
    EXPECT_EQ(sink_.lastStatus, QV_VPN_STATUS_DISCONNECTED);
    EXPECT_STREQ(service.GetState().c_str(), "Disconnected");
}

TEST_F(Win10Test, PlatformOperations) {
    kovtest::TestService service;
    ASSERT_EQ(service.Init(), 0);
    kovtest::LogCapture log(5);
    EXPECT_EQ(service.GetNetworkType(), KOV_NETWORK_UNKNOWN);
    EXPECT_TRUE(log.contains("m_portalCfg is NULL\n", 2));
    EXPECT_FALSE(service.IsFileExist(nullptr));
    EXPECT_TRUE(service.IsFileExist(dir_.path().c_str()));
    CString command("run-me");
    // The command is passed by reference and comes back empty, so a caller that needs its text
    // afterwards must keep a copy.
    EXPECT_EQ(service.RunVpnEventCommand(command), 1);
    EXPECT_TRUE(command.IsEmpty());
    // The wait asked for is not taken as given: 20000 comes back as 5000.
    EXPECT_EQ(service.WaitForNextDiscovery(20000), 5000);
    // Discovery is "ready" only on demand with exactly one gateway of the kind.
    service.SetOnDemand(true);
    CKovGatewayList* list = service.GetGatewayList();
    list->AddExternalGateway(new CKovGateway(&service, "a"));
    EXPECT_TRUE(service.IsNetworkDiscoverReady());
    list->AddExternalGateway(new CKovGateway(&service, "b"));
    EXPECT_FALSE(service.IsNetworkDiscoverReady());
    std::vector<CString> names{"One", "TWO"};
    EXPECT_EQ(CKovMSServiceWin10::FindNoCase(names.begin(), names.end(), "two"), names.begin() + 1);
    EXPECT_EQ(CKovMSServiceWin10::FindNoCase(names.begin(), names.end(), "three"), names.end());
    service.StopServer();
}

}  // namespace
