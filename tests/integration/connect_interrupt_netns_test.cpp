// Ctrl-C while tirnel-host connects ends the connect at whatever stage it
// is in: no other tunnel is tried, no stage starts again, and nothing goes
// to the gateway after the interrupt but the logout. The host runs on its
// memory channel in a network namespace of the test's own against the test
// portal and gateway (tests/peers/vpn_test_peer.py), which either answers
// (live) or holds every request of the stage and of what comes after it
// without a word (frozen). The test waits until the host is in the stage
// (its line said, the stage's request held by the peer), interrupts it and
// reads what the peer recorded and what the host said; the deadlines are
// safety nets only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "host_netns_connect.h"

namespace {

using kovtest::HostRun;
using kovtest::is_stage_line;
using kovtest::lines_of;
using kovtest::PeerRequest;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "interrupt-Secret-5e7";
constexpr char kLogout[] = "/ssl-vpn/logout.esp";
constexpr char kTunnelRequest[] = "/ssl-tunnel-connect.sslvpn";
constexpr char kDisconnecting[] = "tirnel-host: disconnecting...";

// The stage lines the host said after it said it was disconnecting.
std::vector<std::string> stages_after_disconnecting(const std::string& output) {
    std::vector<std::string> after;
    bool disconnecting = false;
    for (const std::string& line : lines_of(output)) {
        if (line.rfind(kDisconnecting, 0) == 0)
            disconnecting = true;
        else if (disconnecting && is_stage_line(line))
            after.push_back(line);
    }
    return after;
}

// A script that holds every request to each path (as many as a connect
// could send).
std::string holding(const std::vector<std::string>& paths) {
    std::string script = "{\"answers\": {";
    for (size_t i = 0; i < paths.size(); ++i) {
        script += std::string(i ? ", " : "") + "\"" + paths[i] + "\": [";
        for (int n = 0; n < 8; ++n)
            script += std::string(n ? ", " : "") + "{\"hold\": true}";
        script += "]";
    }
    return script + "}}";
}

// A UDP port on the peer's address that takes the tunnel's ESP packets and
// never answers: the tunnel's start waits for it.
class SilentEspEnd {
public:
    SilentEspEnd() : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kovtest::kNetnsPeerAddress, &address.sin_addr);
        socklen_t length = sizeof address;
        if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentEspEnd() {
        if (socket_ >= 0)
            close(socket_);
    }
    SilentEspEnd(const SilentEspEnd&) = delete;
    SilentEspEnd& operator=(const SilentEspEnd&) = delete;
    uint16_t port() const { return port_; }
    // True once a packet came (it is taken).
    bool received() {
        char packet[2048];
        while (recv(socket_, packet, sizeof packet, MSG_DONTWAIT) > 0)
            ++count_;
        return count_ > 0;
    }
    // Packets of an earlier run do not count.
    void forget() {
        received();
        count_ = 0;
    }

private:
    int socket_;
    uint16_t port_ = 0;
    size_t count_ = 0;
};

bool said(const std::string& output, const std::string& line_start) {
    for (const std::string& line : lines_of(output))
        if (line.rfind(line_start, 0) == 0)
            return true;
    return false;
}

class ConnectInterrupt : public kovtest::HostNetnsConnect {};

TEST_F(ConnectInterrupt, InterruptEndsTheConnectInEveryStage) {
    const std::string portal_line = std::string(kovtest::kPortalStagePrefix) + kovtest::kNetnsPeerAddress;
    const std::string gateway_line = kovtest::kGatewayStagePrefix;
    const std::string tunnel_line = kovtest::kTunnelStageLine;
    SilentEspEnd esp;
    ASSERT_NE(esp.port(), 0);
    const std::vector<std::pair<std::string, std::string>> esp_silent = {{"gateway.udp-port", std::to_string(esp.port())}};
    const std::vector<std::pair<std::string, std::string>> tls_only = {{"gateway.ipsec", "off"}};
    struct Case {
        const char* name;
        std::vector<std::string> held;  // paths the peer never answers
        std::vector<std::pair<std::string, std::string>> sets;
        std::string stage_line;    // the host is in the stage once it said this line...
        std::string awaited_path;  // ...and the peer holds this request (empty: the ESP end has a packet)
    } cases[] = {
        {"portal, frozen", {"/tavro/getconfig.esp"}, {}, portal_line, "/tavro/getconfig.esp"},
        {"gateway login, frozen", {"/ssl-vpn/login.esp", kLogout}, {}, gateway_line, "/ssl-vpn/login.esp"},
        {"gateway configuration, live", {"/ssl-vpn/getconfig.esp"}, {}, gateway_line, "/ssl-vpn/getconfig.esp"},
        // No ESP end answers: the tunnel waits for the gateway's ESP answer.
        {"ESP start, live", {}, esp_silent, tunnel_line, ""},
        {"ESP start, frozen", {kTunnelRequest, kLogout}, esp_silent, tunnel_line, ""},
        {"TLS start, live", {kTunnelRequest}, tls_only, tunnel_line, kTunnelRequest},
        {"TLS start, frozen", {kTunnelRequest, kLogout}, tls_only, tunnel_line, kTunnelRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.reset();
        esp.forget();
        ASSERT_NO_FATAL_FAILURE(StartPeer(holding(c.held), c.sets, {{kUser, kPassword}}));
        ASSERT_TRUE(StartHost(kovtest::host_profile(kovtest::kNetnsPeerAddress, kUser, kPassword), ""));
        auto in_stage = [&] {
            if (!said(kovtest::read_file(err_), c.stage_line))
                return false;
            return c.awaited_path.empty() ? esp.received() : !Requests(c.awaited_path).empty();
        };
        ASSERT_TRUE(kovtest::wait_until([&] { return in_stage() || !host_.running(); }, std::chrono::minutes(2)))
            << kovtest::read_file(err_);
        ASSERT_TRUE(host_.running()) << "the host ended before the stage: " << kovtest::read_file(err_);
        const size_t seen = peer_->requests().size();
        host_.send_signal(SIGINT);
        HostRun run = FinishHost();
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(run.last_line, "tirnel-host: interrupted before the connection came up") << run.err;
        EXPECT_EQ(stages_after_disconnecting(run.err), std::vector<std::string>{}) << run.err;
        const std::vector<PeerRequest> all = peer_->requests();
        for (size_t i = seen; i < all.size(); ++i)
            EXPECT_EQ(all[i].path, kLogout) << "sent after the interrupt\n" << run.err;
        EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    }
}

}  // namespace
