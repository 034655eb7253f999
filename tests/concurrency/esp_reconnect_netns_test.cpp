// Reconnection under traffic: while ping floods the gateway's inside address
// through the ESP tunnel, the tunnel is taken down and made again, again and
// again, through the control manager's own calls (disconnect and connect,
// and the new configuration answer of a gateway's reconnect), with the
// host's packet loop and the real TUN channel running all the while. The
// gateway's ESP end watches its end of the link: nothing but ESP may cross
// it, and no packet of the tunnel's inside addresses may show up in clear,
// also in the moments between one tunnel and the next.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "esp_tunnel_netns.h"
#include "log_capture.h"
#include "scoped_state_dir.h"
#include "test_support.h"

namespace {

using namespace kovtest;

constexpr int kReconnects = 20;
// Replies that must come back through each new tunnel before the next
// disconnect (counted as packets written to the virtual interface).
constexpr uint64_t kRepliesPerTunnel = 30;
// The host's own keep-alive interval. The tunnel gives up after a few
// unanswered keep-alives; at a short interval a loaded machine, whose ESP
// end answers the flood late, could end the connection (and with it the
// interface's routes) in the middle of the run, which is not what this
// test is about.
constexpr int kKeepAliveIntervalMs = 10000;
// How long a new tunnel's connect waits for the answer to each of its
// keep-alives. They reach the ESP end behind the flood it has not opened
// yet: on a loaded machine it answers later than the client's own three
// tries of three seconds allow (the connect then fails with "no response").
// A safety net only: the answer ends the wait.
constexpr int kConnectWaitMs = 60000;

class EspReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/ping", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/ping";
        if (!network_.build_for_test())
            return;
        keys_ = std::make_unique<EspKeys>(EspSuite{"aes128", "sha1"});
        const EspSuite answer_suite{"aes-128-cbc", "sha1"};
        peer_ = std::make_unique<VpnTestPeer>(esp_end_options(*network_.gateway, answer_suite, *keys_, report_.path(), false));
        ASSERT_TRUE(peer_->ok());
        esp_port_ = static_cast<uint16_t>(std::stoi(peer_->start_value("ESP-PORT")));
        answer_ = esp_tunnel_answer(answer_suite, *keys_, esp_port_);
    }

    void TearDown() override {
        if (ping_.pid() > 0)
            ping_.kill_now();
        client_.Release();
        peer_.reset();
    }

    bool TunnelConnected() {
        bool connected = false;
        g_controlManager->WithTunnel([&](CKovMSVpn* vpn) { connected = vpn && vpn->IsConnected(); });
        return connected;
    }
    uint64_t RepliesToInterface() { return client_.loop()->stats().packets_to_interface; }

    // Stops ping as Ctrl-C would and reads its summary: sent and received.
    std::pair<long, long> StopPing() {
        ping_.send_signal(SIGINT);
        ping_.wait();
        const std::string output = read_file(ping_output_);
        std::smatch match;
        static const std::regex summary(R"((\d+) packets transmitted, (\d+) received)");
        if (!std::regex_search(output, match, summary))
            return {-1, -1};
        return {std::stol(match[1].str()), std::stol(match[2].str())};
    }

    ScopedStateDir state_;
    TempDir dir_;
    const EspEndReport report_{dir_.file("esp-report.json")};
    const std::string ping_output_ = dir_.file("ping.txt");
    GatewayNetwork network_;
    std::unique_ptr<EspKeys> keys_;
    std::unique_ptr<VpnTestPeer> peer_;
    uint16_t esp_port_ = 0;
    std::string answer_;
    EspTunnelClient client_;
    ChildProcess ping_;
};

TEST_F(EspReconnect, PingFloodCrossesEveryNewTunnelAndNothingLeavesInClear) {
    // A thread started and joined first: what the runtime starts with the
    // process's first thread (a sanitizer's own) is there before the count.
    std::thread([] {}).join();
    const int threads_before = thread_count();
    const int descriptors_before = open_descriptor_count();

    ASSERT_NO_FATAL_FAILURE(client_.Start(answer_, kKeepAliveIntervalMs, kConnectWaitMs));
    ASSERT_EQ(g_controlManager->ConnectVPN(), 0) << read_file(report_.path());
    ASSERT_TRUE(TunnelConnected());

    ASSERT_TRUE(ping_.start({"/usr/bin/ping", "-n", "-f", "-s", "1200", kGatewayInside},
                            {ChildProcess::Output::file(ping_output_), ChildProcess::Output::file(ping_output_), ""}));
    ASSERT_TRUE(wait_until([&] { return RepliesToInterface() >= kRepliesPerTunnel; }))
        << read_file(report_.path()) << read_file(ping_output_);

    // With a tunnel up: the threads and descriptors every reconnect must
    // come back to.
    const int threads_connected = thread_count();
    const int descriptors_connected = open_descriptor_count();

    LogCapture log(5);
    for (int cycle = 0; cycle < kReconnects; ++cycle) {
        SCOPED_TRACE("reconnect " + std::to_string(cycle + 1));
        if (cycle % 2 == 0) {
            // Down, then up again with the configuration kept.
            ASSERT_EQ(g_controlManager->DisconnectVPN(), 0);
            EXPECT_FALSE(TunnelConnected());
            ASSERT_EQ(g_controlManager->ConnectVPN(), 0) << read_file(report_.path()) << log.all();
        } else {
            // A gateway's new configuration answer: tunnel and configuration
            // replaced while the packets flow.
            ASSERT_EQ(g_controlManager->SetConfig(nullptr, 0, kGatewayOuter, "", 443, nullptr, "portal",
                                                  answer_.c_str(), nullptr),
                      0)
                << read_file(report_.path()) << log.all();
        }
        ASSERT_TRUE(TunnelConnected());
        // The flood's replies come back through the new tunnel.
        const uint64_t before = RepliesToInterface();
        ASSERT_TRUE(wait_until([&] { return RepliesToInterface() >= before + kRepliesPerTunnel; }))
            << read_file(report_.path());
    }
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_connected; }))
        << thread_count() << " threads against " << threads_connected;
    EXPECT_EQ(open_descriptor_count(), descriptors_connected);

    const auto [sent, received] = StopPing();
    EXPECT_GT(sent, 0) << read_file(ping_output_);
    EXPECT_GT(received, 0) << read_file(ping_output_);

    // Only ESP crossed the link, and every datagram was the tunnel's.
    EXPECT_EQ(report_.counter("clear"), 0) << report_.clear_samples();
    EXPECT_EQ(report_.counter("not_esp"), 0);
    EXPECT_EQ(report_.counter("decrypt_errors"), 0);
    EXPECT_GT(report_.counter("to_tun"), 0);

    client_.Release();
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before; }))
        << thread_count() << " threads against " << threads_before;
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

}  // namespace
