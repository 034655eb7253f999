// The order of the packets through the whole client, end to end in two
// network namespaces joined by a veth pair: tirnel-host with the TUN channel
// and one packet worker per direction (the default), then four, in the
// client's (this process's) namespace; the test portal, gateway and ESP end
// in the gateway's, with a TUN device there. Four TCP flows cross the
// tunnel at once, two each way; once all their bytes have arrived, and
// before their sockets close, neither side's TCP saw its packets reordered
// (ss shows "reordering:" only when it moved from its default, and
// "reord_seen:" only once reordering was seen), and the ESP end received
// no datagram numbered at or below one it had received before.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_network.h"
#include "test_support.h"
#include "tunnel_host_netns.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::ChildProcess;

constexpr char kGatewayOuter[] = "10.200.1.2";  // portal and gateway; named by the portal fixture
constexpr char kClientInside[] = "10.99.0.2";
constexpr char kGatewayInside[] = "10.99.0.1";      // the gateway namespace's TUN address
constexpr char kGatewayKeepAlive[] = "10.99.0.254";  // the in-tunnel address the ESP end answers
constexpr char kInterface[] = "tirnelord0";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "order-Secret-7c2";
// The test gateway's ESP end runs at a few megabits per second: four flows
// of this size take it some tens of seconds.
constexpr long kFlowBytes = 3 << 19;  // 1.5 MiB
constexpr auto kFlowDeadline = std::chrono::minutes(4);  // a safety net only

// One flow: its port, and whether it runs from the client to the gateway's
// side (else back).
struct Flow {
    int port;
    bool outbound;
};
constexpr std::array<Flow, 4> kFlows = {{{5201, true}, {5202, true}, {5203, false}, {5204, false}}};

// The established TCP sockets of ss -Htin output that have one of the
// flows' ports at either end: the socket's line and its information line.
std::vector<std::string> flow_sockets(const std::string& ss_output) {
    std::vector<std::string> sockets;
    std::istringstream lines(ss_output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!sockets.empty())
                sockets.back() += "\n" + line;
            continue;
        }
        sockets.push_back(line);
    }
    std::vector<std::string> ours;
    for (const std::string& socket : sockets) {
        const std::string first = socket.substr(0, socket.find('\n')) + " ";
        for (const Flow& flow : kFlows)
            if (first.find(":" + std::to_string(flow.port) + " ") != std::string::npos) {
                ours.push_back(socket);
                break;
            }
    }
    return ours;
}

// The packet workers per direction the host runs with.
class TunnelOrder : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
            return;
        kovtest::issue_gateway_certificate("order_gateway", kGatewayOuter);
    }

    void SetUp() override {
        if (!network_.build_for_test())
            return;
        gateway_ns_ = network_.gateway.get();
        kovtest::prepare_tunnel_host_files(dir_, state_, kGatewayOuter, kUser, kPassword);
    }

    void TearDown() override {
        for (ChildProcess& end : ends_)
            end.stop();
        host_.stop();
        peer_.reset();
    }

    void StartPeer() {
        kovtest::VpnTestPeer::Options o = kovtest::tunnel_peer_options(
            *gateway_ns_, kGatewayOuter, "order_gateway", "portal,gateway,esp", {kUser, kPassword},
            kovtest::tunnel_portal_config(dir_, "order-root"), kClientInside);
        o.sets.insert(o.sets.end(), {{"gateway.gw-address", kGatewayKeepAlive},
                                     {"gateway.routes", "10.99.0.0/24"},
                                     {"gateway.enc", "aes-128-gcm"},
                                     {"esp.tun", "kovgw0"},
                                     {"esp.tun-address", std::string(kGatewayInside) + "/24"},
                                     {"esp.gw-address", kGatewayKeepAlive},
                                     {"esp.report", report_.path()}});
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
    }

    void StartHostConnected() {
        ASSERT_TRUE(kovtest::start_tun_host(host_, kInterface, "1000", dir_, state_, host_err_,
                                             {"--workers", std::to_string(GetParam())}));
        ASSERT_TRUE(kovtest::wait_until(
            [&] { return HostErr().find("tirnel-host: connected") != std::string::npos || !host_.running(); },
            std::chrono::minutes(3)))
            << HostErr();
        ASSERT_NE(HostErr().find("tirnel-host: connected: "), std::string::npos) << HostErr();
    }
    std::string HostErr() const { return kovtest::read_file(host_err_); }

    // One end of a flow (tests/peers/tcp_flow.py), in the gateway's
    // namespace or in this one; true once it printed expected.
    bool StartEnd(ChildProcess& end, bool in_gateway, const std::string& mode, const std::string& address,
                  int port, const std::string& expected) {
        std::vector<std::string> args = in_gateway ? gateway_ns_->enter() : std::vector<std::string>{};
        for (const std::string& arg : {std::string("/usr/bin/python3"), kovtest::source_dir() + "/peers/tcp_flow.py",
                                       mode, address, std::to_string(port), std::to_string(kFlowBytes)})
            args.push_back(arg);
        std::string line;
        if (!end.start(args) || !end.read_line(line, kFlowDeadline))
            return false;
        EXPECT_EQ(line, expected) << mode << " on port " << port;
        return line == expected;
    }

    // Starts every flow's receiver, then its sender; true once every
    // receiver has all its bytes and every sender has the answer.
    bool RunFlows() {
        for (size_t i = 0; i < kFlows.size(); ++i) {
            const Flow& flow = kFlows[i];
            const char* receiver = flow.outbound ? kGatewayInside : kClientInside;
            if (!StartEnd(ends_[2 * i], flow.outbound, "receive", receiver, flow.port, "LISTENING"))
                return false;
        }
        for (size_t i = 0; i < kFlows.size(); ++i) {
            const Flow& flow = kFlows[i];
            const char* receiver = flow.outbound ? kGatewayInside : kClientInside;
            if (!StartEnd(ends_[2 * i + 1], !flow.outbound, "send", receiver, flow.port, "SENT"))
                return false;
        }
        for (size_t i = 0; i < kFlows.size(); ++i) {
            std::string line;
            if (!ends_[2 * i].read_line(line, kFlowDeadline) || line != "RECEIVED") {
                ADD_FAILURE() << "receiver on port " << kFlows[i].port << ": " << line;
                return false;
            }
        }
        return true;
    }

    kovtest::TempDir dir_;
    const std::string state_ = dir_.file("state");
    const kovtest::EspEndReport report_{dir_.file("esp-report.json")};
    const std::string host_err_ = dir_.file("host-stderr.txt");
    kovtest::GatewayNetwork network_;
    const kovtest::HeldNetworkNamespace* gateway_ns_ = nullptr;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess host_;
    std::array<ChildProcess, 2 * kFlows.size()> ends_;  // each flow's receiver, then its sender
};

TEST_P(TunnelOrder, FourTcpFlowsCrossTheTunnelInOrder) {
    ASSERT_NO_FATAL_FAILURE(StartPeer());
    ASSERT_NO_FATAL_FAILURE(StartHostConnected());
    ASSERT_TRUE(RunFlows()) << HostErr();

    // Each flow has one socket in each namespace, all still open.
    const std::string client_ss = kovtest::command_output("ss -Htin");
    const std::string gateway_ss = kovtest::command_output(gateway_ns_->shell("ss -Htin"));
    for (const std::string* ss : {&client_ss, &gateway_ss}) {
        const std::vector<std::string> sockets = flow_sockets(*ss);
        EXPECT_EQ(sockets.size(), kFlows.size()) << *ss;
        for (const std::string& socket : sockets) {
            EXPECT_EQ(socket.find("reord_seen:"), std::string::npos) << socket;
            EXPECT_EQ(socket.find("reordering:"), std::string::npos) << socket;
        }
    }
    EXPECT_GE(report_.counter("to_tun"), 2 * kFlowBytes / 1400) << report_.text();
    EXPECT_EQ(report_.counter("decrypt_errors"), 0) << report_.text();
    EXPECT_EQ(report_.counter("out_of_order"), 0) << report_.text();
    EXPECT_TRUE(host_.running()) << HostErr();
}

INSTANTIATE_TEST_SUITE_P(Workers, TunnelOrder, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
