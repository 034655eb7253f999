#pragma once
// The SSL tunnel's network for tests: tirnel-host with the TUN channel in the
// client's namespace, the test portal, gateway, ESP end and SSL tunnel end
// in the gateway's namespace, with nft rules there to drop or count what
// crosses the link.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway_network.h"
#include "test_support.h"
#include "tunnel_host_netns.h"
#include "vpn_test_peer.h"

namespace kovtest::ssl_tunnel {

using kovtest::ChildProcess;

constexpr char kGatewayOuter[] = "10.200.1.2";
constexpr char kClientInside[] = "10.99.0.2";
constexpr char kGatewayInside[] = "10.99.0.1";
constexpr char kInterface[] = "tirnelssl0";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "ssl-Secret-77e";
// A cookie as gateways issue them: its '+', '/' and '=' must arrive as they are.
constexpr char kCookie[] = "Zm9v+YmFy/cXV4=";
constexpr char kTunnelRequestLine[] =
    "GET /ssl-tunnel-connect.sslvpn?user=alice&authcookie=Zm9v%2bYmFy%2fcXV4%3d HTTP/1.1";

class SslTunnelNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
            return;
        kovtest::issue_gateway_certificate("ssl_gateway", kGatewayOuter);
    }

    void SetUp() override {
        const std::string failed = network_.build();
        if (failed.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << failed.substr(6);
        ASSERT_EQ(failed, "");
        gateway_ns_ = network_.gateway.get();
        kovtest::prepare_tunnel_host_files(dir_, state_, kGatewayOuter, kUser, kPassword);
        kovtest::write_file(commands_, "");
    }

    void TearDown() override {
        host_.stop();
        peer_.reset();
    }

    std::string PortalConfig() const {
        return kovtest::tunnel_portal_config(
            dir_, "ssl-root",
            (agent_config_.empty() ? "" : "  <agent-config>" + agent_config_ + "</agent-config>\n") + portal_more_);
    }

    void StartPeer(const std::vector<std::pair<std::string, std::string>>& extra) {
        kovtest::VpnTestPeer::Options o =
            kovtest::tunnel_peer_options(*gateway_ns_, kGatewayOuter, "ssl_gateway", "portal,gateway,esp,ssltunnel",
                                         {kUser, kPassword}, PortalConfig(), kClientInside);
        o.sets.insert(o.sets.end(), {{"gateway.routes", "10.99.0.0/24"},
                                     {"gateway.cookie", kCookie},
                                     {"gateway.enc", "aes-128-gcm"},
                                     {"esp.report", esp_report_.path()},
                                     {"ssltunnel.tun", "kovgw0"},
                                     {"ssltunnel.tun-address", std::string(kGatewayInside) + "/24"},
                                     {"ssltunnel.commands", commands_},
                                     {"ssltunnel.report", ssl_report_.path()}});
        o.sets.insert(o.sets.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
    }

    // Every UDP datagram that reaches the gateway's namespace is dropped and
    // counted.
    void DropUdpAtTheGateway() {
        const std::string rules = dir_.file("drop-udp.nft");
        kovtest::write_file(rules, "table inet sslt {\n  chain input {\n"
                                   "    type filter hook input priority 0; policy accept;\n"
                                   "    meta l4proto udp counter drop\n  }\n}\n");
        ASSERT_EQ(kovtest::run_command(gateway_ns_->shell("nft -f " + rules)), 0);
    }
    long DroppedUdp() const {
        int status = 0;
        const std::string out =
            kovtest::command_output(gateway_ns_->shell("nft list chain inet sslt input"), &status);
        const size_t at = out.find("packets ");
        return status == 0 && at != std::string::npos ? std::stol(out.substr(at + 8)) : -1;
    }

    void StartHost() {
        ASSERT_TRUE(kovtest::start_tun_host(host_, kInterface, keep_alive_ms_, dir_, state_, host_err_));
    }
    // Starts the host; true once it says it is connected.
    bool Connected() {
        StartHost();
        kovtest::wait_until([&] { return HostSaid("tirnel-host: connected") || !host_.running(); },
                            std::chrono::minutes(3));
        return HostSaid("tirnel-host: connected: ");
    }
    // 0 once an echo came back through the tunnel: ping goes on until one
    // does, the deadline a safety net (a tunnel restarted after a keep-alive
    // time-out on a loaded machine takes its time to come back).
    int Ping() const {
        return kovtest::run_command(std::string("ping -c 1 -i 0.2 -w 60 ") + kGatewayInside + " > /dev/null");
    }
    int HostExit() {
        if (!kovtest::wait_until([&] { return !host_.running(); }, std::chrono::minutes(3)))
            return -1;
        return host_.wait();
    }
    std::string HostErr() const { return kovtest::read_file(host_err_); }
    bool HostSaid(const std::string& text) const { return HostErr().find(text) != std::string::npos; }
    std::string ClientLog() const { return kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log"); }
    bool ClientLogged(const std::string& text) const { return ClientLog().find(text) != std::string::npos; }
    void Command(const std::string& text) { kovtest::write_file(commands_, kovtest::read_file(commands_) + text); }
    std::vector<std::string> TunnelRequestLines() const {
        std::vector<std::string> lines;
        for (const kovtest::PeerRequest& r : peer_->requests())
            if (r.path == "/ssl-tunnel-connect.sslvpn")
                lines.push_back(r.request_line);
        return lines;
    }
    bool InterfaceLeft() const {
        return kovtest::command_output("ip link show 2>/dev/null").find(kInterface) != std::string::npos;
    }

    kovtest::TempDir dir_;
    const std::string state_ = dir_.file("state");
    const std::string host_err_ = dir_.file("host-stderr.txt");
    const std::string commands_ = dir_.file("ssl-commands.txt");
    const kovtest::EspEndReport esp_report_{dir_.file("esp-report.json")};
    const kovtest::EspEndReport ssl_report_{dir_.file("ssl-report.json")};
    kovtest::GatewayNetwork network_;
    const kovtest::HeldNetworkNamespace* gateway_ns_ = nullptr;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess host_;
    std::string keep_alive_ms_ = "1000";
    std::string agent_config_;
    std::string portal_more_;  // more elements of the portal's configuration
};

}  // namespace kovtest::ssl_tunnel
