// The control manager: its start, its platform questions and the tunnel
// operations that have no tunnel kind yet. The fifty start/stop cycles are
// in the concurrency tests, which every sanitizer build runs.
#include <gtest/gtest.h>

#include <memory>

#include "gateway/CKovGatewayList.h"
#include "service/CKovListener.h"
#include "service/kov_running_service.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/CKovNATTunnelVPN.h"
#include "CZorDrvCtrl.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"
#include "control_manager_cycle.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

TEST(CControlManager, StartServerBuildsTheServiceAndStartsTheDriver) {
    kovtest::ServiceStateDir dir;
    auto* manager = new CControlManagerWin10();
    g_controlManager = manager;
    ASSERT_EQ(manager->StartServer(), 0);
    ASSERT_NE(manager->kovMSService, nullptr);
    EXPECT_NE(manager->netSetup, nullptr);
    ASSERT_NE(manager->m_kovListener, nullptr);
    EXPECT_EQ(kov_running_service(manager)->GetListener(), manager->m_kovListener);
    EXPECT_TRUE(kov_running_service(manager)->IsDriverStarted());
    ASSERT_NE(g_zorDrvCtrl, nullptr);
    EXPECT_EQ(g_zorDrvCtrl->GetState(), uint32_t{ZOR_STATE_STARTED});
    EXPECT_EQ(manager->EnableVIF(), 0);  // already started: nothing more
    // A second start replaces the service without starting the driver again.
    CZorDrvCtrl* driver = g_zorDrvCtrl;
    ASSERT_EQ(manager->StartServer(), 0);
    EXPECT_EQ(g_zorDrvCtrl, driver);
    EXPECT_EQ(dynamic_cast<CKovListener*>(manager->m_kovListener)->GetOwner(), kov_running_service(manager));
    manager->StopServer();
    EXPECT_EQ(manager->kovMSService, nullptr);
    CControlManager::ReleaseInstance();
}

TEST(CControlManager, PlatformQuestions) {
    kovtest::ServiceStateDir dir;
    CControlManager* manager = CControlManager::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetOsType(), 15);
    EXPECT_STREQ(manager->GetClientOs().c_str(), "WindowsUWP");
    EXPECT_FALSE(manager->IsClientOsWindows());
    EXPECT_FALSE(manager->IsIOS());
    EXPECT_FALSE(manager->IsAndroid());
    EXPECT_TRUE(manager->IsTunnelFallbackAllowed());
    EXPECT_STREQ(manager->GetTunnelStateText(), "Disconnected");
    EXPECT_EQ(manager->IncludeDiagTrafficInTunnel(), -1);
    EXPECT_EQ(manager->ExcludeDiagTrafficFromTunnel(), -1);
    EXPECT_EQ(manager->GetLocalAddress(static_cast<uint32_t*>(nullptr), nullptr), -1);
    EXPECT_EQ(manager->GetLocalAddress(static_cast<CString*>(nullptr), nullptr), -1);
    {
        kovtest::LogCapture log(5);
        EXPECT_EQ(manager->StartServer(), -1);
        EXPECT_TRUE(log.contains("StartServer shouldn't be called here\n", 2));
    }
    CControlManager::ReleaseInstance();
    EXPECT_EQ(g_controlManager, nullptr);
    // Releasing with no instance makes one and deletes it.
    CControlManager::ReleaseInstance();
    EXPECT_EQ(g_controlManager, nullptr);
}

TEST(CControlManager, TunnelStateTextFollowsTheTunnel) {
    CControlManagerWin10 manager;
    auto* vpn = new CKovMSVpn(nullptr);
    manager.m_vpn = vpn;
    vpn->m_connected = 1;
    EXPECT_STREQ(manager.GetTunnelStateText(), "Connected");
    EXPECT_EQ(manager.IncludeDiagTrafficInTunnel(), 0);
    vpn->m_retrying = 1;
    EXPECT_STREQ(manager.GetTunnelStateText(), "Restoring VPN Connection");
    EXPECT_EQ(manager.DisconnectVPN(), 0);
    EXPECT_EQ(manager.m_vpn, nullptr);
}

TEST(CControlManager, TunnelCreationFailsWithALogLine) {
    CControlManagerWin10 manager;
    kovtest::LogCapture log(5);
    EXPECT_EQ(manager.SetConfig(nullptr, 0, "gw", "", 443, nullptr, "portal", "", nullptr), -1);
    EXPECT_TRUE(log.contains("Failed to set client config\n", 2));
    EXPECT_EQ(manager.ConnectVPN(), -1);
    EXPECT_EQ(manager.GetVpnPacketHandler(), nullptr);
    // The ESP-over-UDP tunnel is made (not connected); a tunnel makes the
    // process's control manager when there is none, which goes with it here.
    std::unique_ptr<CKovMSVpn> ipsec(manager.CreateIPSecTunnel());
    ASSERT_NE(ipsec, nullptr);
    EXPECT_EQ(ipsec->IsStreamTunnel(), 0);
    EXPECT_FALSE(ipsec->IsConnected());
    ipsec.reset();
    // So is the SSL tunnel, a stream tunnel with the platform's packet side.
    std::unique_ptr<CKovMSVpn> ssl(manager.CreateSSLTunnel());
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(ssl->IsStreamTunnel(), 1);
    EXPECT_EQ(ssl->m_bSSL, 1u);
    EXPECT_FALSE(ssl->IsConnected());
    EXPECT_NE(dynamic_cast<VpnPacketHandlerWin10*>(ssl.get()), nullptr);
    ssl.reset();
    CControlManager::ReleaseInstance();
}

TEST(CControlManager, ServiceCallbackWithoutAService) {
    kovtest::LogCapture log(5);
    EXPECT_EQ(CControlManager::ServiceCallback(KOV_VIF_RESTORED), -1);
    EXPECT_TRUE(log.contains("CControlManager::ServiceCallback: pManager is NULL.\n", 2));
}

TEST(CControlManager, PortableTunnelsAndTheInterfaceRemovedCallback) {
    kovtest::ServiceStateDir dir;
    CControlManager* manager = CControlManager::GetInstance();
    // The portable tunnels: ESP over an ordinary UDP socket, and the SSL
    // tunnel, neither with the platform's packet side.
    std::unique_ptr<CKovMSVpn> ipsec(manager->CreateIPSecTunnel());
    ASSERT_NE(dynamic_cast<CKovNATTunnelVPN*>(ipsec.get()), nullptr);
    EXPECT_EQ(dynamic_cast<VpnPacketHandlerWin10*>(ipsec.get()), nullptr);
    ipsec.reset();
    std::unique_ptr<CKovMSVpn> ssl(manager->CreateSSLTunnel());
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(ssl->m_bSSL, 1u);
    EXPECT_EQ(dynamic_cast<VpnPacketHandlerWin10*>(ssl.get()), nullptr);
    ssl.reset();
    kovtest::TestService service;
    manager->kovMSService = &service;
    EXPECT_EQ(CControlManager::ServiceCallback(KOV_VIF_REMOVED), 0);
    EXPECT_TRUE(service.m_tunnelLocal.interfaceRemoved.load());
    EXPECT_FALSE(service.m_tunnelLocal.interfacePresent.load());
    manager->kovMSService = nullptr;
    CControlManager::ReleaseInstance();
}

}  // namespace
