// What the service's threads and the reply handlers share: the current
// tunnel, replaced and deleted while replies and state questions read it,
// the agent's credential texts, written while others read them, the
// gateway login's client-certificate user, the tunnel rename's flag and the
// portal's address. Run under ThreadSanitizer, a reader that takes no lock
// is a reported race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CObjDB.h"
#include "conversation_test_support.h"
#include "kov_portal_address.h"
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

// A gateway login sets the client-certificate user while a tunnel's
// reconnect asks whom it connects as and the gateway prompt's reply names
// the user: each reads one whole user.
TEST(ServiceSharedState, GatewayCertificateUserWhileALoginSetsIt) {
    kovtest::ConversationFixture f;
    const std::string users[] = {"carol", "dave.from.accounts"};
    std::atomic<bool> stop{false};
    std::thread login([&] {
        for (int i = 0; !stop.load(); ++i)
            f.service->m_signIn.SetGatewayCertificateUser(true, users[i % 2].c_str());
    });
    auto known = [&](const std::string& user) { return user == users[0] || user == users[1]; };
    for (int i = 0; i < kRounds; ++i) {
        for (int read = 0; read < 50; ++read) {
            const std::string tunnelUser = f.manager->kovMSService->TunnelCertificateUserName().c_str();
            EXPECT_TRUE(tunnelUser.empty() || known(tunnelUser)) << tunnelUser;
        }
        CObjDB reply;
        ASSERT_TRUE(reply.SetDoc(f.service->BuildResponseText(KOV_SERVER_INVALID_GATEWAY_CREDENTIAL, nullptr).c_str()));
        const char* named = reply.GetString("cc-username");
        const std::string replyUser = named ? named : "";
        EXPECT_TRUE(replyUser.empty() || known(replyUser)) << replyUser;
    }
    stop.store(true);
    login.join();
}

// The challenge's handler marks a tunnel rename while the troubleshooting
// record asks whether one is going on.
TEST(ServiceSharedState, TunnelRenameFlagWhileTheRecordReadsIt) {
    kovtest::ConversationFixture f;
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread record([&] {
        while (!stop.load())
            seen += f.service->m_peripheryHost.TunnelRenameInProgress() ? 1 : 0;
    });
    for (int i = 0; i < 20 * kRounds; ++i)
        f.service->m_credentials.m_bTunnelRenameInProgress = i % 2 == 0;
    f.service->m_credentials.m_bTunnelRenameInProgress = false;
    stop.store(true);
    record.join();
    EXPECT_FALSE(f.service->m_peripheryHost.TunnelRenameInProgress());
}

// The portal's certificate prompt looks up the refused certificate under
// the portal's server while a portal run sets a new address: the host and
// the port it gets belong together.
TEST(ServiceSharedState, PortalServerIsOneReadingOfTheAddress) {
    kovtest::ConversationFixture f;
    KovPortalAddress& address = f.service->m_portal.Address();
    address.SetAddress("a.example:1001");
    std::atomic<bool> stop{false};
    std::thread run([&] {
        for (int i = 0; !stop.load(); ++i)
            address.SetAddress(i % 2 ? "a.example:1001" : "b.example:2002");
    });
    int mixed = 0;
    for (int i = 0; i < 200 * kRounds; ++i) {
        const CKovMSServiceWin10::PortalServer server = f.service->GetPortalServer();
        const bool a = server.host == "a.example" && server.port == 1001;
        const bool b = server.host == "b.example" && server.port == 2002;
        // The address a connect goes to: the host itself, none being chosen.
        if (!(a || b) || !(server.connect.IsEmpty() || server.connect == server.host))
            ++mixed;
    }
    stop.store(true);
    run.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
