// What the service's threads and the reply handlers share: the current
// tunnel, replaced and deleted while replies and state questions read it,
// and the agent's credential texts, written while others read them. Run
// under ThreadSanitizer, a reader that takes no lock is a reported race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CObjDB.h"
#include "conversation_test_support.h"
#include "kov_server_msg.h"
#include "scripted_tunnel.h"

namespace {

constexpr int kRounds = 300;

TEST(ServiceSharedState, TunnelReadersWhileTheTunnelIsReplaced) {
    kovtest::ConversationFixture f;
    CControlManager* manager = f.manager;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                f.service->IsVPNConnected();
                f.service->IsInRetry();
                manager->GetTunnelStateText();
                manager->IncludeDiagTrafficInTunnel();
                std::string text = f.service->BuildResponseText(KOV_SERVER_STATUS, nullptr);
                EXPECT_NE(text.find("<status>"), std::string::npos);
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        // As a tunnel start installs it and DisconnectVPN removes it.
        auto* tunnel = new kovtest::ScriptedTunnel();
        {
            std::unique_lock guard(manager->m_vpnLock);
            manager->m_vpn = tunnel;
        }
        manager->DisconnectVPN();
    }
    stop.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(manager->m_vpn, nullptr);
}

TEST(ServiceSharedState, CredentialTextsWhileTheHandlersWriteThem) {
    kovtest::ConversationFixture f;
    std::atomic<bool> stop{false};
    // The reader runs its rounds (the handler writes settings files, so they
    // are slow); the writer keeps writing until the reader is done.
    std::thread reader([&] {
        CObjDB hip;
        EXPECT_TRUE(hip.SetDoc("<response><type>hip</type><agent-config><save-user-credentials>2"
                               "</save-user-credentials></agent-config></response>"));
        for (int i = 0; i < 20; ++i) {
            CString user = f.service->GetAgentUserName();
            EXPECT_TRUE(user.IsEmpty() || user == "alice" || user == "bob") << user.c_str();
            f.service->GetStoredUserName();
            f.service->HandleServerHip(&hip);
        }
        stop.store(true);
    });
    for (int i = 0; !stop.load(); ++i) {
        f.service->SetAgentCredential(i % 2 ? "alice" : "bob", "secret");
        f.service->SetAgentPassword("changed");
        f.service->SetStoredCredential("alice", "secret");
    }
    reader.join();
    EXPECT_STREQ(f.service->GetAgentPassword().c_str(), "changed");
}

}  // namespace
