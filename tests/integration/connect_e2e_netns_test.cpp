// The whole client as built, end to end in two network namespaces joined by
// a veth pair: tirnel-host with the TUN channel in the client's (this
// process's) namespace; the test portal, gateway and ESP end in the
// gateway's, with a TUN device there and an HTTP server behind it. The host
// logs in to the portal, takes its gateway, logs in there, brings the
// interface up with the gateway's configuration and carries traffic as ESP
// over UDP until Ctrl-C.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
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
constexpr char kInterface[] = "tirnele2e0";
constexpr char kSessionTable[] = "7270";  // the table of the session's routes, and its rule's priority
constexpr int kHttpPort = 8080;
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "e2e-Secret-51d";

// The gateway's ESP encryption as its configuration answer names it.
struct SuiteCase {
    const char* name;
    const char* enc;
    const char* cipher;  // as the host's status line names it
};
void PrintTo(const SuiteCase& c, std::ostream* out) { *out << c.name; }

// How many times text holds what.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class ConnectEndToEnd : public ::testing::TestWithParam<SuiteCase> {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
            return;
        // The gateway's certificate names its address in the namespace.
        kovtest::issue_gateway_certificate("e2e_gateway", kGatewayOuter);
    }

    void SetUp() override {
        if (!network_.build_for_test())
            return;
        gateway_ns_ = network_.gateway.get();
        ASSERT_NO_FATAL_FAILURE(PrepareClientFiles());
    }

    void TearDown() override {
        host_.stop();
        http_.stop();
        peer_.reset();
    }

    // The client's state directory (the probes on loopback, the test root
    // trusted in its private ROOT store), its profile and prompt answers.
    void PrepareClientFiles() { kovtest::prepare_tunnel_host_files(dir_, state_, kGatewayOuter, kUser, kPassword); }

    // The portal's configuration: the fixture naming the gateway, with the
    // test root as its root CA (the gateway's TLS connections, among them the
    // logout, trust only the configuration's root CAs).
    std::string PortalConfig() const {
        // Host information is collected and sent to the gateway.
        return kovtest::tunnel_portal_config(dir_, "e2e-root", "",
                                             "  <hip-collection>\n    <hip-report-interval>3600</hip-report-interval>\n"
                                             "    <collect-hip-data>yes</collect-hip-data>\n  </hip-collection>\n");
    }

    // The test portal, gateway and ESP end in the gateway's namespace on port
    // 443; silent: the ESP end never answers; extra: options added or
    // replaced.
    void StartPeer(bool silent, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        kovtest::VpnTestPeer::Options o =
            kovtest::tunnel_peer_options(*gateway_ns_, kGatewayOuter, "e2e_gateway", "portal,gateway,esp",
                                         {kUser, kPassword}, PortalConfig(), kClientInside);
        o.sets.insert(o.sets.end(), {{"gateway.gw-address", kGatewayKeepAlive},
                                     {"gateway.dns", "10.99.0.53"},
                                     {"gateway.dns-suffix", "e2e.test"},
                                     {"gateway.routes", "10.99.0.0/24,10.98.0.0/16"},
                                     {"gateway.exclude-routes", "10.98.7.0/24"},
                                     {"gateway.enc", GetParam().enc},
                                     {"esp.tun", "kovgw0"},
                                     {"esp.tun-address", std::string(kGatewayInside) + "/24"},
                                     {"esp.gw-address", kGatewayKeepAlive},
                                     {"esp.watch", "kv1"},
                                     {"esp.allow-tcp", "443"},
                                     {"esp.report", report_.path()},
                                     {"esp.pause-file", pause_file_},
                                     {"esp.silent", silent ? "on" : "off"},
                                     {"gateway.hip-record-dir", dir_.path()}});
        o.script_json = peer_script_;
        o.sets.insert(o.sets.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
    }

    void StartHttpServer() {
        kovtest::write_file(dir_.file("hello.txt"), "through the tunnel\n");
        ASSERT_TRUE(kovtest::start_http_server(http_, *gateway_ns_, dir_.path(), kGatewayInside, kHttpPort));
    }

    void StartHost(int keep_alive_ms = 1000) {
        ASSERT_TRUE(
            kovtest::start_tun_host(host_, kInterface, std::to_string(keep_alive_ms), dir_, state_, host_err_));
    }
    // Starts the host and waits until it says it is connected.
    void StartHostConnected() {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_TRUE(kovtest::wait_until(
            [&] { return HostSaid("tirnel-host: connected") || !host_.running(); }, std::chrono::minutes(3)))
            << HostErr();
        ASSERT_TRUE(HostSaid("tirnel-host: connected: ")) << HostErr();
    }
    std::string HostErr() const { return kovtest::read_file(host_err_); }
    bool HostSaid(const std::string& text) const { return HostErr().find(text) != std::string::npos; }
    // The host's exit status once it has ended by itself (-1: it did not).
    int HostExit() {
        if (!kovtest::wait_until([&] { return !host_.running(); }, std::chrono::minutes(3)))
            return -1;
        return host_.wait();
    }

    long Report(const char* name) const { return report_.counter(name); }

    std::string Ip(const std::string& args) const {
        int status = 0;
        std::string out = kovtest::command_output("ip -j " + args + " 2>/dev/null", &status);
        return out;
    }
    // What the client's namespace holds of the tunnel: its interface, the
    // routes through it or around it, and its rule.
    std::string TunnelLeftovers() const {
        std::string left;
        if (Ip("link show").find(std::string("\"") + kInterface + "\"") != std::string::npos)
            left += "interface " + std::string(kInterface) + "; ";
        if (Ip("rule show").find(std::string("\"table\":\"") + kSessionTable + "\"") != std::string::npos)
            left += std::string("rule ") + kSessionTable + "; ";
        const std::string routes = Ip("route show table all");
        for (const char* route : {kInterface, "10.98.7.0/24", "10.99.0.0/24", "10.98.0.0/16"})
            if (routes.find(route) != std::string::npos)
                left += std::string("route ") + route + "; ";
        return left;
    }

    // The files in the folder of the machine's lock (the test process's: a
    // host that an earlier test of the process killed may have left its
    // file there).
    static std::vector<std::string> LockFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TIRNEL_RUN_DIR")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> PeerPaths() const {
        std::vector<std::string> paths;
        for (const kovtest::PeerRequest& request : peer_->requests())
            paths.push_back(request.path);
        return paths;
    }

    kovtest::TempDir dir_;
    const std::string state_ = dir_.file("state");
    const kovtest::EspEndReport report_{dir_.file("esp-report.json")};
    const std::string host_err_ = dir_.file("host-stderr.txt");
    // While this file exists the ESP end is gone (see StopEspEnd).
    const std::string pause_file_ = dir_.file("esp-paused");
    kovtest::GatewayNetwork network_;
    const kovtest::HeldNetworkNamespace* gateway_ns_ = nullptr;
    std::string peer_script_;  // the peer's first script; empty: none
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess http_;
    ChildProcess host_;
};

TEST_P(ConnectEndToEnd, ConnectCarryTrafficAndDisconnect) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    ASSERT_NO_FATAL_FAILURE(StartHttpServer());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(kovtest::wait_until(
        [&] { return HostSaid("tirnel-host: connected") || !host_.running(); }, std::chrono::minutes(3)))
        << HostErr();
    ASSERT_TRUE(HostSaid(std::string("tirnel-host: connected: ") + kInterface + " " + kClientInside +
                         "/32, MTU 1300; "))
        << HostErr();

    // The interface and routes as the gateway's configuration gave them.
    const std::string addresses = Ip(std::string("addr show dev ") + kInterface);
    EXPECT_NE(addresses.find("\"mtu\":1300"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find(std::string("\"local\":\"") + kClientInside + "\",\"prefixlen\":32"), std::string::npos)
        << addresses;
    const std::string routes = Ip(std::string("route show table ") + kSessionTable);
    for (const std::string& route : {std::string("{\"dst\":\"10.99.0.0/24\",\"dev\":\"") + kInterface + "\"",
                                    std::string("{\"dst\":\"10.98.0.0/16\",\"dev\":\"") + kInterface + "\"",
                                    std::string("{\"dst\":\"10.98.7.0/24\",\"gateway\":\"") + kGatewayOuter +
                                        "\",\"dev\":\"kv0\""})
        EXPECT_NE(routes.find(route), std::string::npos) << route << "\n" << routes;

    // Traffic through the tunnel, to the gateway's inside address and to a
    // server behind it.
    EXPECT_EQ(kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null"), 0);
    int status = 0;
    const std::string body = kovtest::command_output(std::string("curl -s --noproxy '*' --max-time 60 http://") +
                                                         kGatewayInside + ":" + std::to_string(kHttpPort) +
                                                         "/hello.txt",
                                                     &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "through the tunnel\n");
    EXPECT_GT(Report("to_tun"), 0);
    EXPECT_GT(Report("from_tun"), 0);
    EXPECT_EQ(Report("decrypt_errors"), 0);

    // The gateway asks for the host information and receives it; the
    // session stays up.
    ASSERT_TRUE(kovtest::wait_until([&] {
        const std::vector<std::string> paths = PeerPaths();
        return std::find(paths.begin(), paths.end(), "/ssl-vpn/hipreport.esp") != paths.end() || !host_.running();
    }, std::chrono::minutes(2))) << HostErr();
    EXPECT_EQ(peer_->requests("/ssl-vpn/hipreportcheck.esp").size(), 1u);
    EXPECT_EQ(peer_->requests("/ssl-vpn/hipreport.esp").size(), 1u);
    // Both name the tunnel's address as the client's, and so does the
    // report; the plug-in's portal request carries no MDM fields, so there
    // is no mobile id.
    for (const char* path : {"/ssl-vpn/hipreportcheck.esp", "/ssl-vpn/hipreport.esp"})
        for (const kovtest::PeerRequest& request : peer_->requests(path)) {
            EXPECT_EQ(request.field("client-ip"), kClientInside) << path;
            EXPECT_FALSE(request.has_field("mobile-id")) << path;
        }
    const std::string received = kovtest::read_file(dir_.file("report.xml"));
    EXPECT_NE(received.find(std::string("<ip-address>") + kClientInside + "</ip-address>"), std::string::npos)
        << received;
    EXPECT_EQ(received.find("<mobile-id>"), std::string::npos) << received;
    EXPECT_TRUE(host_.running());
    EXPECT_EQ(kovtest::run_command(std::string("ping -c 1 -W 10 ") + kGatewayInside + " > /dev/null"), 0);

    // Ctrl-C: a logout, exit 0, and nothing of the tunnel left.
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_TRUE(HostSaid("tirnel-host: disconnected after ")) << HostErr();
    std::vector<std::string> paths = PeerPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "/ssl-vpn/logout.esp") << testing::PrintToString(paths);
    for (const char* path : {"/tavro/prelogin.esp", "/tavro/getconfig.esp", "/ssl-vpn/login.esp",
                             "/ssl-vpn/getconfig.esp"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    EXPECT_EQ(TunnelLeftovers(), "");

    // Only the HTTPS logins and ESP crossed the outer link; no secret reached
    // the client's log.
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
    EXPECT_EQ(Report("not_esp"), 0) << report_.text();
    const std::string log = kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// Ctrl-C while the gateway holds back its configuration answer (for ten
// minutes): the host ends without waiting for it, still logs out of the
// gateway it had logged in to, and leaves nothing.
TEST_P(ConnectEndToEnd, CtrlCDuringTheGatewayStageLogsOutAndLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    peer_->set_script(R"({"answers": {"/ssl-vpn/getconfig.esp": [{"delay": 600, "drop": true}]}})");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    auto asked = [&](const char* path) {
        std::vector<std::string> paths = PeerPaths();
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    ASSERT_TRUE(kovtest::wait_until([&] { return asked("/ssl-vpn/getconfig.esp") || !host_.running(); },
                                    std::chrono::minutes(3)))
        << HostErr();
    ASSERT_TRUE(host_.running()) << HostErr();
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 130) << HostErr();
    EXPECT_TRUE(asked("/ssl-vpn/logout.esp")) << testing::PrintToString(PeerPaths()) << HostErr();
    EXPECT_EQ(TunnelLeftovers(), "");
}

// A gateway that takes the logins but never answers ESP: the host gives up
// after the keep-alive tries with its one-line reason, and leaves nothing.
TEST_P(ConnectEndToEnd, SilentEspEndFailsTheConnectAndLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(true));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const int exit_status = HostExit();
    EXPECT_NE(exit_status, 0) << HostErr();
    EXPECT_NE(exit_status, -1) << HostErr();
    const std::string err = HostErr();
    EXPECT_FALSE(HostSaid("tirnel-host: connected")) << err;
    // The last line is the reason, one line.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(kovtest::last_line(err).rfind("tirnel-host: connection ended: ", 0), 0u) << err;
    // The three keep-alive tries reached the ESP end; none was answered.
    EXPECT_TRUE(kovtest::wait_until([&] { return Report("esp_in") == 3; })) << report_.text();
    EXPECT_EQ(Report("esp_out"), 0);
    const std::string log = kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log");
    EXPECT_NE(log.find("IPSec connection failed: no response"), std::string::npos);
    // The gateway session that got no tunnel is logged out.
    std::vector<std::string> paths = PeerPaths();
    ASSERT_NE(std::find(paths.begin(), paths.end(), "/ssl-vpn/getconfig.esp"), paths.end())
        << testing::PrintToString(paths);
    EXPECT_EQ(paths.back(), "/ssl-vpn/logout.esp") << testing::PrintToString(paths);
    EXPECT_EQ(TunnelLeftovers(), "");
    EXPECT_EQ(kovtest::command_output("ss -H -u -a -n"), "");
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
}

// While connected, SIGUSR1 prints the service's status in one line; the
// plug-in's trace lines go to the host's log, not to the terminal; a hang-up
// (terminal closed, ssh dropped) disconnects as cleanly as Ctrl-C.
TEST_P(ConnectEndToEnd, StatusLineAndACleanHangUp) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    ASSERT_NO_FATAL_FAILURE(StartHostConnected());
    EXPECT_EQ(kovtest::run_command(std::string("ping -c 2 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null"), 0);

    host_.send_signal(SIGUSR1);
    ASSERT_TRUE(kovtest::wait_until([&] { return HostSaid("tirnel-host: status: "); })) << HostErr();
    const std::string err = HostErr();
    const size_t at = err.find("tirnel-host: status: ");
    const std::string status = err.substr(at, err.find('\n', at) - at);
    for (const std::string& field : {std::string("gateway ") + kGatewayOuter, std::string("IPSec ") + GetParam().cipher,
                                     std::string("address ") + kClientInside, std::string(", up "),
                                     std::string(", sent "), std::string(" packets ("), std::string(", received "),
                                     std::string(" dropped at the tunnel's socket")})
        EXPECT_NE(status.find(field), std::string::npos) << field << " in: " << status;
    EXPECT_EQ(status.find(", sent 0 packets"), std::string::npos) << status;
    // The same line in the shell that asks, its traffic counted as the
    // ending line counts it: what the interface carried, never more than
    // the ending's (the tunnel's keep-alives are not the interface's).
    int asked_status = -1;
    const std::string asked = kovtest::command_output(
        kovtest::output_dir() + "/tirnel-host status --state-dir " + state_ + " 2>&1", &asked_status);
    EXPECT_EQ(asked_status, 0) << asked;
    EXPECT_EQ(asked.rfind(std::string("status: gateway ") + kGatewayOuter, 0), 0u) << asked;
    EXPECT_EQ(err.find("Entering Connect"), std::string::npos) << err;
    EXPECT_NE(kovtest::read_file(state_ + "/DiagOutputDir/tirnel-host.log").find("Entering Connect"),
              std::string::npos);

    host_.send_signal(SIGHUP);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_TRUE(HostSaid("tirnel-host: disconnecting... (SIGHUP (the terminal was closed))\n")) << HostErr();
    EXPECT_TRUE(HostSaid("tirnel-host: disconnected after ")) << HostErr();
    EXPECT_FALSE(HostSaid("; sent 0 packets")) << "the ping went through the interface: " << HostErr();
    const std::string ending = kovtest::last_line(HostErr());
    EXPECT_TRUE(std::regex_search(ending, std::regex(R"(\), [0-9]+ datagrams? dropped at the tunnel's socket\n$)")))
        << ending;
    const std::regex traffic(R"(sent ([0-9]+) packets? \(([0-9]+) bytes?\), received ([0-9]+) packets? \(([0-9]+) bytes?\))");
    std::smatch at_status, at_end;
    ASSERT_TRUE(std::regex_search(asked, at_status, traffic)) << asked;
    ASSERT_TRUE(std::regex_search(ending, at_end, traffic)) << ending;
    for (size_t count = 1; count < at_status.size(); ++count)
        EXPECT_LE(std::stoull(at_status[count]), std::stoull(at_end[count])) << asked << ending;
    std::vector<std::string> paths = PeerPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "/ssl-vpn/logout.esp") << testing::PrintToString(paths);
    EXPECT_EQ(TunnelLeftovers(), "");
}

// A second Ctrl-C (or TERM) while the logout hangs: the host leaves at
// once, and still takes away its interface and the exclusion route on the
// outer device, its record of them and the machine's lock file, as a clean
// ending does; the next connect has no earlier run to speak of.
TEST_P(ConnectEndToEnd, SecondCtrlCDuringAHangingLogoutStillRemovesTheRoutes) {
    peer_script_ = R"({"answers": {"/ssl-vpn/logout.esp": [{"status": 200, "body": "", "delay": 600},)"
                   R"( {"status": 200, "body": "", "delay": 600}]}})";
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    const std::vector<std::string> earlier_lock_files = LockFiles();
    const struct {
        int first, second;
        const char* said;
    } cases[] = {{SIGINT, SIGINT, "Ctrl-C (SIGINT)"}, {SIGTERM, SIGTERM, "SIGTERM"}};
    size_t logouts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        kovtest::write_file(host_err_, "");
        ASSERT_NO_FATAL_FAILURE(StartHostConnected());
        ASSERT_NE(Ip("route show table all").find("10.98.7.0/24"), std::string::npos);
        ASSERT_TRUE(kovtest::file_exists(state_ + "/tun-channel-record.json"));

        host_.send_signal(c.first);
        ++logouts;
        ASSERT_TRUE(kovtest::wait_until([&] { return peer_->requests("/ssl-vpn/logout.esp").size() == logouts; },
                                        std::chrono::minutes(2)))
            << HostErr();
        host_.send_signal(c.second);
        EXPECT_EQ(HostExit(), 130) << HostErr();
        EXPECT_TRUE(HostSaid(std::string("tirnel-host: interrupted again (") + c.said +
                             ") while disconnecting: interface and routes removed, logout skipped\n"))
            << HostErr();
        EXPECT_EQ(TunnelLeftovers(), "");
        EXPECT_FALSE(kovtest::file_exists(state_ + "/tun-channel-record.json"));
        EXPECT_EQ(LockFiles(), earlier_lock_files) << "the machine's lock file goes with its host";
    }
}

// A gateway whose ESP end goes away after the connect. The host's
// keep-alives come every 200 ms: after five of them unanswered the tunnel is
// down, its retry tries to connect again, and the session either comes back
// with the ESP end or ends with one line naming the gateway. The ESP end
// checks the client's sequence numbers as a strict receiver does: the
// association is the same before and after the gateway's absence, so a
// number sent again is refused.
class GatewayGoesAway : public ConnectEndToEnd {
protected:
    void ConnectAndPing() {
        ASSERT_NO_FATAL_FAILURE(StartPeer(false, {{"esp.replay-window", "64"}}));
        ASSERT_NO_FATAL_FAILURE(StartHost(200));
        ASSERT_TRUE(kovtest::wait_until(
            [&] { return HostSaid("tirnel-host: connected") || !host_.running(); }, std::chrono::minutes(3)))
            << HostErr();
        ASSERT_TRUE(HostSaid("tirnel-host: connected: ")) << HostErr();
        ASSERT_EQ(Ping(), 0) << HostErr();
    }
    int Ping() const {
        return kovtest::run_command(std::string("ping -c 2 -i 0.2 -w 60 ") + kGatewayInside + " > /dev/null");
    }
    void StopEspEnd() { kovtest::write_file(pause_file_, ""); }
    void BringEspEndBack() { unlink(pause_file_.c_str()); }
    std::string ClientLog() const { return kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log"); }
    bool ClientLogged(const std::string& text) const { return ClientLog().find(text) != std::string::npos; }
};

TEST_P(GatewayGoesAway, SessionEndsWithOneLineNamingTheGateway) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndPing());
    StopEspEnd();
    EXPECT_EQ(HostExit(), 1) << HostErr();
    const std::string err = HostErr();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(kovtest::last_line(err),
              std::string("tirnel-host: connection ended: gateway ") + kGatewayOuter + " stopped answering\n")
        << err;
    // The tunnel was retried before it was given up.
    EXPECT_TRUE(ClientLogged("Tunnel is down due to keep-alive timeout.")) << ClientLog();
    EXPECT_TRUE(ClientLogged("Tunnel retry done: failed retry")) << ClientLog();
    EXPECT_GT(Report("paused"), 0);
    EXPECT_EQ(TunnelLeftovers(), "");
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
}

// A gateway that stops answering altogether, its logout too: the line that
// ends the session comes at once, and while the host waits for the logout
// the session's routes stand, so the VPN's traffic still goes into the
// tunnel (where it is dropped) and nothing of it crosses the outer link in
// the clear. The routes go once the logout has failed.
TEST_P(GatewayGoesAway, RoutesStayWhileTheHostLogsOutFromASilentGateway) {
    peer_script_ = R"({"answers": {"/ssl-vpn/logout.esp": [{"delay": 600, "drop": true},)"
                   R"( {"delay": 600, "drop": true}, {"delay": 600, "drop": true}]}})";
    ASSERT_NO_FATAL_FAILURE(ConnectAndPing());
    ChildProcess ping;
    ASSERT_TRUE(ping.start({"ping", "-n", "-q", "-i", "0.2", kGatewayInside},
                           {ChildProcess::Output::null(), ChildProcess::Output::null(), ""}));
    StopEspEnd();
    const std::string ending =
        std::string("tirnel-host: connection ended: gateway ") + kGatewayOuter + " stopped answering\n";
    ASSERT_TRUE(kovtest::wait_until([&] { return HostSaid(ending) || !host_.running(); }, std::chrono::minutes(2)))
        << HostErr();
    ASSERT_TRUE(kovtest::wait_until(
        [&] { return !peer_->requests("/ssl-vpn/logout.esp").empty() || !host_.running(); }))
        << HostErr();
    EXPECT_TRUE(host_.running()) << "the logout is under way: " << HostErr();
    EXPECT_NE(Ip(std::string("route get ") + kGatewayInside).find(std::string("\"dev\":\"") + kInterface + "\""),
              std::string::npos)
        << Ip(std::string("route get ") + kGatewayInside);
    ping.stop();
    EXPECT_EQ(HostExit(), 1) << HostErr();
    EXPECT_EQ(kovtest::last_line(HostErr()), ending) << HostErr();
    EXPECT_EQ(TunnelLeftovers(), "");
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
}

TEST_P(GatewayGoesAway, RetryBringsTheSessionBackWhenTheGatewayReturns) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndPing());
    StopEspEnd();
    ASSERT_TRUE(kovtest::wait_until([&] { return ClientLogged("Tunnel is down due to keep-alive timeout."); },
                                    std::chrono::minutes(2)))
        << ClientLog();
    BringEspEndBack();
    ASSERT_TRUE(kovtest::wait_until([&] { return ClientLogged("Tunnel is restored.") || !host_.running(); },
                                    std::chrono::minutes(2)))
        << ClientLog();
    ASSERT_TRUE(host_.running()) << HostErr() << report_.text();
    EXPECT_EQ(Ping(), 0) << HostErr();
    EXPECT_FALSE(HostSaid("connection ended")) << HostErr();
    // The restored tunnel went on with the sequence numbers of the old one.
    EXPECT_EQ(Report("replayed"), 0) << report_.text();
    EXPECT_EQ(Report("decrypt_errors"), 0) << report_.text();

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_EQ(TunnelLeftovers(), "");
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
}

INSTANTIATE_TEST_SUITE_P(Suites, GatewayGoesAway, ::testing::Values(SuiteCase{"AesGcm", "aes-128-gcm", "aes128gcm16"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Suites, ConnectEndToEnd,
                         ::testing::Values(SuiteCase{"AesCbcSha1", "aes-128-cbc", "aes128/sha1"},
                                           SuiteCase{"AesGcm", "aes-128-gcm", "aes128gcm16"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session's safety on the wire: what the gateway answers, what a killed
// run leaves and an interface deleted under the host. One cipher suite is
// enough here.
class ConnectSafety : public ConnectEndToEnd {
protected:
    bool WaitConnected() {
        return kovtest::wait_until([&] { return HostSaid("tirnel-host: connected") || !host_.running(); },
                                   std::chrono::minutes(3)) &&
               HostSaid("tirnel-host: connected");
    }
    // The host's last line.
    std::string LastLine() const { return kovtest::last_line(HostErr()); }
    std::string RouteTo(const std::string& address) const { return Ip("route get " + address); }
    // The tunnel's leftovers with the exclusion route of the gateway itself.
    std::string AllLeftovers() const {
        std::string left = TunnelLeftovers();
        if (Ip("route show table all").find(std::string("\"dst\":\"") + kGatewayOuter + "\"") != std::string::npos)
            left += std::string("route ") + kGatewayOuter + "; ";
        return left;
    }
};

// A dual-stack answer with a full tunnel each way, from a gateway reached
// through a router: the gateway's outer address stays on the outer device
// (else the ESP packets would loop into the tunnel) and traffic flows both
// ways in both families.
TEST_P(ConnectSafety, DualStackFullTunnelKeepsTheGatewayOnTheOuterDevice) {
    for (const std::string& command :
         {std::string("ip addr del ") + network_.client_outer + "/24 dev kv0",
          std::string("ip addr add 10.200.2.1/24 dev kv0 && ip route replace default via 10.200.2.254 dev kv0"),
          gateway_ns_->shell("ip addr add 10.200.2.254/24 dev kv1")})
        ASSERT_EQ(kovtest::run_command(command), 0) << command;
    ASSERT_NE(RouteTo(kGatewayOuter).find("\"gateway\":\"10.200.2.254\""), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(StartPeer(false, {{"gateway.ip-v6", "fd99::2"},
                                              {"gateway.routes", "0.0.0.0/0"},
                                              {"gateway.routes-v6", "::/0"},
                                              {"gateway.exclude-routes", ""},
                                              {"esp.tun-address", std::string(kGatewayInside) + "/24,fd99::1/64"}}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    EXPECT_TRUE(HostSaid(std::string(kClientInside) + "/32 fd99::2/128")) << HostErr();

    const std::string outer = RouteTo(kGatewayOuter);
    EXPECT_NE(outer.find("\"dev\":\"kv0\""), std::string::npos) << outer;
    EXPECT_NE(RouteTo("10.200.3.3").find(std::string("\"dev\":\"") + kInterface + "\""), std::string::npos)
        << "everything else goes through the tunnel";
    EXPECT_EQ(kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null"), 0);
    EXPECT_EQ(kovtest::run_command("ping -6 -c 3 -i 0.2 -W 10 fd99::1 > /dev/null"), 0);
    EXPECT_GT(Report("to_tun"), 0);
    EXPECT_GT(Report("inner_ipv6"), 0);
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_EQ(AllLeftovers(), "");
}

// Datagrams to port 9 of the address (IPv4 or IPv6), as a program sends
// them; whether the kernel took each is not asked.
void send_datagrams(const std::string& address, int count) {
    const bool ipv6 = address.find(':') != std::string::npos;
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    }
    for (int i = 0; i < count; ++i)
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length);
    close(fd);
}

// A gateway that sends its full tunnel as two halves (0.0.0.0/1 and
// 128.0.0.0/1): both halves go through the tunnel, and IPv6, which the
// tunnel does not take, is held back (the connected line says so) rather
// than sent around it. The gateway's namespace counts the probes where they
// arrive: out of the tunnel's far end, or on the outer link in the clear.
TEST_P(ConnectSafety, FullTunnelInHalvesTakesAllIpv4AndHoldsIpv6Back) {
    for (const std::string& command :
         {std::string("ip -6 addr add fd98::1/64 dev kv0 nodad && ip -6 route add default via fd98::fe dev kv0"),
          gateway_ns_->shell("ip -6 addr add fd98::fe/64 dev kv1 nodad")})
        ASSERT_EQ(kovtest::run_command(command), 0) << command;
    ASSERT_NO_FATAL_FAILURE(
        StartPeer(false, {{"gateway.routes", "0.0.0.0/1,128.0.0.0/1"}, {"gateway.exclude-routes", ""}}));
    const std::string counters = dir_.file("probes.nft");
    kovtest::write_file(counters, R"(table netdev probes {
    counter tunnelled { }
    counter clear { }
    chain far_end {
        type filter hook ingress device "kovgw0" priority 0;
        ip daddr { 20.0.0.0/8, 100.128.0.0/9, 172.32.0.0/16, 198.18.0.0/15, 203.0.113.0/24 } counter name "tunnelled"
    }
    chain outer_link {
        type filter hook ingress device "kv1" priority 0;
        ip daddr { 20.0.0.0/8, 100.128.0.0/9, 172.32.0.0/16, 198.18.0.0/15, 203.0.113.0/24 } counter name "clear"
        ip6 daddr 2001:db8::/32 counter name "clear"
    }
}
)");
    ASSERT_EQ(kovtest::run_command(gateway_ns_->shell("nft -f " + counters)), 0);
    auto probes = [&](const char* counter) {
        const std::string listing =
            kovtest::command_output(gateway_ns_->shell(std::string("nft list counter netdev probes ") + counter));
        std::smatch match;
        static const std::regex packets(R"(packets (\d+))");
        return std::regex_search(listing, match, packets) ? std::stol(match[1].str()) : -1L;
    };
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    EXPECT_TRUE(HostSaid("; IPv6 held back: the tunnel takes all IPv4 and no IPv6")) << HostErr();

    // IPv6 first: what would leave in the clear is on the link before the
    // IPv4 probes come out of the tunnel.
    ASSERT_NO_FATAL_FAILURE(send_datagrams("2001:db8::5", 12));
    // Each half: the lower (20/8, 100.128/9), the upper (the rest).
    const char* const ipv4_probes[] = {"20.0.0.1", "100.128.0.1", "172.32.0.1", "198.18.0.1", "203.0.113.9"};
    for (const char* probe : ipv4_probes)
        ASSERT_NO_FATAL_FAILURE(send_datagrams(probe, 12));
    EXPECT_TRUE(kovtest::wait_until([&] { return probes("tunnelled") == 60; })) << probes("tunnelled");
    EXPECT_EQ(probes("clear"), 0);
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_EQ(AllLeftovers(), "");
}

// A gateway that names IPv6 networks, on a machine whose outer link has an
// IPv6 default route: with an IPv6 address for the tunnel they go through
// it; without one they are held back (as under a full IPv4 tunnel without
// one), never sent by the outer link, and the connected line says so. The
// ESP end counts what crosses the outer link in the clear; IPv4 datagrams
// sent through the tunnel after the IPv6 ones mark when those would have
// crossed it.
TEST_P(ConnectSafety, Ipv6NetworksOfAGatewayWithoutAnIpv6AddressAreHeldBack) {
    for (const std::string& command :
         {std::string("ip -6 addr add fd98::1/64 dev kv0 nodad && ip -6 route add default via fd98::fe dev kv0"),
          gateway_ns_->shell("ip -6 addr add fd98::fe/64 dev kv1 nodad")})
        ASSERT_EQ(kovtest::run_command(command), 0) << command;
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answer;  // the peer's options
        const char* said;  // in the connected line
        bool tunnelled;    // the IPv6 datagrams come out of the tunnel
    };
    const Row rows[] = {
        {"IPv6 routes without an IPv6 address",
         {{"gateway.routes-v6", "2001:db8:8::/64"}},
         "; IPv6 networks held back, the gateway gives no IPv6 address: 2001:db8:8::/64",
         false},
        {"IPv6 routes with an IPv6 address",
         {{"gateway.ip-v6", "fd99::2"},
          {"gateway.routes-v6", "2001:db8:8::/64"},
          {"esp.tun-address", std::string(kGatewayInside) + "/24,fd99::1/64"}},
         "fd99::2/128",
         true},
        {"a full IPv4 tunnel with IPv6 routes and no IPv6 address",
         {{"gateway.routes", "0.0.0.0/0"}, {"gateway.exclude-routes", ""}, {"gateway.routes-v6", "2001:db8:8::/64"}},
         "; IPv6 held back: the tunnel takes all IPv4 and no IPv6",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(false, row.answer));
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_TRUE(WaitConnected()) << HostErr();
        EXPECT_TRUE(HostSaid(row.said)) << HostErr();
        ASSERT_NO_FATAL_FAILURE(send_datagrams("2001:db8:8::5", 12));
        ASSERT_NO_FATAL_FAILURE(send_datagrams(kGatewayInside, 12));
        EXPECT_TRUE(kovtest::wait_until([&] { return Report("to_tun") >= (row.tunnelled ? 24 : 12); }))
            << report_.text();
        // With an IPv6 address the kernel's own IPv6 (a router solicitation)
        // goes through the tunnel too.
        if (row.tunnelled)
            EXPECT_GE(Report("inner_ipv6"), 12) << report_.text();
        else
            EXPECT_EQ(Report("inner_ipv6"), 0) << report_.text();
        EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
        host_.send_signal(SIGINT);
        EXPECT_EQ(HostExit(), 0) << HostErr();
        EXPECT_EQ(AllLeftovers(), "");
        peer_.reset();
    }
}

// A gateway that hands out its own outer address as the tunnel's: refused
// in one line, the connect fails and nothing is left.
TEST_P(ConnectSafety, TunnelAddressOfTheGatewayIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false, {{"gateway.ip", kGatewayOuter}}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    EXPECT_EQ(HostExit(), 1) << HostErr();
    EXPECT_FALSE(HostSaid("tirnel-host: connected")) << HostErr();
    EXPECT_EQ(LastLine(), std::string("tirnel-host: connection ended: tunnel address ") + kGatewayOuter +
                              " refused: it is the gateway's address\n")
        << HostErr();
    EXPECT_EQ(AllLeftovers(), "");
    EXPECT_EQ(Ip("addr show").find(std::string("\"local\":\"") + kGatewayOuter + "\",\"prefixlen\":32"),
              std::string::npos);
}

// A host killed with SIGKILL leaves its routes on the outer device; the
// next connect on the same state directory removes them before it adds its
// own, and its clean exit leaves nothing. Its interface, without IPv6 in
// the answer, has no IPv6 at all.
TEST_P(ConnectSafety, NextConnectRemovesWhatAKilledRunLeft) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    host_.kill_now();
    EXPECT_EQ(AllLeftovers(), std::string("rule ") + kSessionTable + "; route 10.98.7.0/24; route " + kGatewayOuter + "; ");

    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    // The channel's notes go to the host's log.
    const std::string host_log = kovtest::read_file(state_ + "/DiagOutputDir/tirnel-host.log");
    EXPECT_NE(host_log.find("route 10.98.7.0/24 via " + network_.gateway_outer + " dev kv0 left by an earlier run removed"),
              std::string::npos)
        << host_log;
    EXPECT_NE(host_log.find(std::string("rule \"priority ") + kSessionTable + " lookup " + kSessionTable +
                            "\" left by an earlier run removed"),
              std::string::npos)
        << host_log;
    EXPECT_EQ(host_log.find("exists already"), std::string::npos) << host_log;
    const std::string addresses = Ip(std::string("addr show dev ") + kInterface);
    EXPECT_EQ(addresses.find("inet6"), std::string::npos) << addresses;
    EXPECT_EQ(kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null"), 0);

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_EQ(AllLeftovers(), "");
    EXPECT_FALSE(kovtest::file_exists(state_ + "/tun-channel-record.json"));
    EXPECT_EQ(Report("inner_ipv6"), 0) << "nothing of IPv6 entered the tunnel";
}

// The interface deleted under a connected host: the session ends at once
// with the reason, exit 1, without a flood of lines. The ending names what
// the session's rule set dropped on its way around the tunnel (pings from a
// program bound to the outer device), as a disconnect's ending does.
TEST_P(ConnectSafety, DeletedInterfaceEndsTheSession) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    EXPECT_NE(kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 1 -I kv0 ") + kGatewayInside + " > /dev/null 2>&1"),
              0);
    ASSERT_EQ(kovtest::run_command(std::string("ip link del ") + kInterface), 0);
    // A host that does not end would write without pause: it is stopped at
    // the deadline (a safety net), and the test fails.
    const bool ended = kovtest::wait_until([&] { return !host_.running(); }, std::chrono::seconds(60));
    if (!ended)
        host_.kill_now();
    ASSERT_TRUE(ended) << "the host went on after its interface went away";
    EXPECT_EQ(host_.wait(), 1) << HostErr();
    EXPECT_EQ(LastLine(), std::string("tirnel-host: connection ended: interface ") + kInterface +
                              " went away; 3 packets for the VPN's networks dropped on their way around the tunnel\n")
        << HostErr();
    const std::string err = HostErr();
    EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 60) << err;
    // The reason is told once, in that last line.
    EXPECT_EQ(occurrences(err, " went away"), 1u) << err;
    EXPECT_EQ(AllLeftovers(), "");
    std::vector<std::string> paths = PeerPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "/ssl-vpn/logout.esp") << testing::PrintToString(paths);
}

// A gateway that freezes at the logout (it takes the request and never
// answers): Ctrl-C still disconnects and leaves nothing, the wait is named
// as it begins, and the one ending line says that the gateway did not
// confirm the logout.
TEST_P(ConnectSafety, FrozenGatewayAtTheLogoutIsToldInTheEndingLine) {
    peer_script_ = R"({"answers": {"/ssl-vpn/logout.esp": [{"delay": 600, "drop": true},)"
                   R"( {"delay": 600, "drop": true}, {"delay": 600, "drop": true}]}})";
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_EQ(LastLine().rfind("tirnel-host: disconnected; the gateway did not confirm the logout (connected ", 0),
              0u)
        << HostErr();
    const std::string err = HostErr();
    const size_t logout = err.find("tirnel-host: logging out of gateway " + std::string(kGatewayOuter) + "...\n");
    ASSERT_NE(logout, std::string::npos) << err;
    EXPECT_LT(err.find("tirnel-host: disconnecting..."), logout) << err;
    EXPECT_EQ(occurrences(HostErr(), "tirnel-host: disconnected"), 1u) << HostErr();
    EXPECT_NE(peer_->requests("/ssl-vpn/logout.esp").size(), 0u);
    EXPECT_EQ(AllLeftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Suites, ConnectSafety, ::testing::Values(SuiteCase{"AesGcm", "aes-128-gcm", "aes128gcm16"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tunnel's routes are its own: a second host on the machine is refused
// while one runs, a route that another interface holds fails the connect,
// and a route that goes away under a connected session is put back once or
// ends the session.
class TunnelRoutes : public ConnectSafety {
protected:
    // Another device of the client's machine, kvx0.
    void AddOtherDevice() {
        ASSERT_EQ(kovtest::run_command("ip link add kvx0 type veth peer name kvx1 && ip link set kvx0 up && "
                                       "ip link set kvx1 up"),
                  0);
    }
    size_t Asked(const std::string& path) const { return peer_->requests(path).size(); }
    int Ping() const {
        return kovtest::run_command(std::string("ping -c 2 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null");
    }
    // The host ended by itself with status 1, its last line the ending, it
    // logged out, and nothing of its tunnel is left beside the route held
    // (removed here first with the command).
    void ExpectEndedLeavingNothing(const std::string& ending, const std::string& remove_held) {
        EXPECT_EQ(HostExit(), 1) << HostErr();
        EXPECT_EQ(LastLine(), "tirnel-host: connection ended: " + ending + "\n") << HostErr();
        std::vector<std::string> paths = PeerPaths();
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.back(), "/ssl-vpn/logout.esp") << testing::PrintToString(paths);
        ASSERT_EQ(kovtest::run_command(remove_held), 0) << remove_held;
        EXPECT_EQ(AllLeftovers(), "");
        EXPECT_FALSE(kovtest::file_exists(state_ + "/tun-channel-record.json"));
        EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
    }
    // The host refused the connect with status 3 and the line before it
    // asked the portal anything (a login may spend a one-time password):
    // the peer has the requests it had before (asked). Nothing is left
    // beside what was held (removed here first with the command).
    void ExpectRefusedBeforeThePortal(const std::string& line, const std::string& remove_held, size_t asked) {
        EXPECT_EQ(HostExit(), 3) << HostErr();
        EXPECT_EQ(LastLine(), "tirnel-host: " + line + "\n") << HostErr();
        EXPECT_EQ(PeerPaths().size(), asked) << "the portal was asked";
        ASSERT_EQ(kovtest::run_command(remove_held), 0) << remove_held;
        EXPECT_EQ(AllLeftovers(), "");
        EXPECT_FALSE(kovtest::file_exists(state_ + "/tun-channel-record.json"));
    }
};

// A second host, with a state directory of its own, for the same gateway
// while the first is connected: refused at once, naming the running one;
// the first stays connected and its traffic flows. The lock goes with the
// first host.
TEST_P(TunnelRoutes, SecondHostIsRefusedAndTheFirstStaysConnected) {
    const std::vector<std::string> earlier_lock_files = LockFiles();
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitConnected()) << HostErr();
    const size_t prelogins = Asked("/tavro/prelogin.esp");

    const std::string second_state = dir_.file("second-state");
    const std::string second_err = dir_.file("second-stderr.txt");
    kovtest::prepare_client_state(second_state);
    ChildProcess second;
    ASSERT_TRUE(kovtest::start_tun_host(second, "tirnele2e1", "1000", dir_, second_state, second_err));
    ASSERT_TRUE(kovtest::wait_until([&] { return !second.running(); }, std::chrono::minutes(3)))
        << kovtest::read_file(second_err);
    EXPECT_EQ(second.wait(), 3);
    EXPECT_EQ(kovtest::read_file(second_err), "tirnel-host: another tirnel-host runs on this machine: process " +
                                                  std::to_string(host_.pid()) + ", state directory " + state_ + "\n");
    EXPECT_EQ(Asked("/tavro/prelogin.esp"), prelogins) << "the second host asked the portal nothing";
    EXPECT_EQ(Ip("link show").find("tirnele2e1"), std::string::npos);

    EXPECT_TRUE(host_.running()) << HostErr();
    EXPECT_EQ(Ping(), 0) << HostErr();
    EXPECT_FALSE(HostSaid("went away")) << HostErr();
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_EQ(AllLeftovers(), "");
    for (const std::string& name : LockFiles())
        EXPECT_NE(std::find(earlier_lock_files.begin(), earlier_lock_files.end(), name), earlier_lock_files.end())
            << name << ": the machine's lock goes with its host";
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
}

// A route another program keeps in the session's table, through another
// interface or of another kind: the connect is refused with one line naming
// the route before the portal is asked anything, and leaves nothing.
TEST_P(TunnelRoutes, RouteHeldByAnotherInterfaceFailsTheConnect) {
    ASSERT_NO_FATAL_FAILURE(AddOtherDevice());
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    struct Case {
        std::string held;  // after "ip route add" / "ip route del"
        std::string ending;
    };
    const Case cases[] = {
        {"10.98.0.0/16 dev kvx0 table 7270", "table 7270 is in use: route 10.98.0.0/16 dev kvx0 is another program's"},
        {"unreachable 10.99.0.0/24 table 7270",
         "table 7270 is in use: route unreachable 10.99.0.0/24 is another program's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        ASSERT_EQ(kovtest::run_command("ip route add " + c.held), 0);
        const size_t asked = PeerPaths().size();
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_NO_FATAL_FAILURE(ExpectRefusedBeforeThePortal(c.ending, "ip route del " + c.held, asked));
    }
}

// A kernel without nf_tables (its netlink refused to the host, as such a
// kernel refuses it): the connect is refused with one line saying what the
// session needs, before the portal is asked anything.
TEST_P(TunnelRoutes, KernelWithoutNfTablesIsRefusedBeforeThePortal) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ASSERT_TRUE(kovtest::start_tun_host(host_, kInterface, "1000", dir_, state_, host_err_, {},
                                        {self + "/kov_without_netfilter_netlink"}));
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedBeforeThePortal(
        std::string("nftables refused the rule set tirnel_") + kInterface +
            " (Protocol not supported): the session needs nf_tables in the kernel (the nf_tables module)",
        "true", 0));
}

// A route of the tunnel deleted under a connected session is put back, and
// said so; deleted again, or taken by another interface, it ends the session
// with one line naming it.
TEST_P(TunnelRoutes, RouteThatGoesAwayIsPutBackOnceElseTheSessionEnds) {
    ASSERT_NO_FATAL_FAILURE(AddOtherDevice());
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    const std::string route = std::string("10.99.0.0/24 dev ") + kInterface;
    struct Case {
        std::string change;  // a command, run once or twice
        bool put_back;       // the first change is undone
        std::string ending;
    };
    const Case cases[] = {
        {"ip route del " + route + " table 7270", true, "route " + route + " went away again"},
        {"ip route replace 10.99.0.0/24 dev kvx0 table 7270", false,
         "route " + route + " went away and cannot be put back: interface kvx0 holds its place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_TRUE(WaitConnected()) << HostErr();
        ASSERT_EQ(Ping(), 0) << HostErr();
        ASSERT_EQ(kovtest::run_command(c.change), 0);
        if (c.put_back) {
            const std::string said = "tirnel-host: route " + route + " went away; put back\n";
            ASSERT_TRUE(kovtest::wait_until([&] { return HostSaid(said) || !host_.running(); })) << HostErr();
            ASSERT_TRUE(HostSaid(said)) << HostErr();
            EXPECT_NE(Ip("route show table 7270").find(std::string("{\"dst\":\"10.99.0.0/24\",\"dev\":\"") + kInterface + "\""),
                      std::string::npos);
            EXPECT_EQ(Ping(), 0) << HostErr();
            EXPECT_TRUE(host_.running()) << HostErr();
            ASSERT_EQ(kovtest::run_command(c.change), 0);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectEndedLeavingNothing(c.ending, "ip route flush dev kvx0 table 7270"));
    }
}

// The session's networks go through the tunnel however the local network
// routes them: a more specific route through the outer device made before
// the connect or after it, and the session's own prefix prepended there,
// take nothing of them. The traffic flows through the tunnel, and nothing
// crosses the outer link in the clear.
TEST_P(TunnelRoutes, RoutesOfTheLocalNetworkTakeNothingOfTheSession) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    const std::string outside = " via " + network_.gateway_outer + " dev kv0";
    struct Case {
        std::string verb;   // of "ip route"
        std::string route;  // to the gateway's side of the outer link
        bool before;        // made before the connect, else after it
    };
    const Case cases[] = {
        {"add", "10.99.0.0/25" + outside, true},
        {"add", "10.99.0.0/25" + outside, false},
        {"prepend", "10.99.0.0/24" + outside, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb + " " + c.route + (c.before ? " before the connect" : " after the connect"));
        if (c.before) {
            ASSERT_EQ(kovtest::run_command("ip route " + c.verb + " " + c.route), 0);
        }
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_TRUE(WaitConnected()) << HostErr();
        if (!c.before) {
            ASSERT_EQ(kovtest::run_command("ip route " + c.verb + " " + c.route), 0);
        }
        EXPECT_EQ(Ping(), 0) << HostErr();
        EXPECT_NE(RouteTo(kGatewayInside).find(std::string("\"dev\":\"") + kInterface + "\""), std::string::npos)
            << RouteTo(kGatewayInside);
        EXPECT_TRUE(host_.running()) << HostErr();
        host_.send_signal(SIGINT);
        EXPECT_EQ(HostExit(), 0) << HostErr();
        ASSERT_EQ(kovtest::run_command("ip route del " + c.route), 0);
        EXPECT_EQ(AllLeftovers(), "");
    }
    EXPECT_EQ(Report("clear"), 0) << report_.clear_samples();
}

// A rule ahead of the session's that sends its networks to a table whose
// route leads through the outer device: made before the connect it fails
// the connect, made after it ends the session, with one line naming the
// network, the route and the rule; the host logs out and leaves nothing.
TEST_P(TunnelRoutes, RuleThatTakesTheNetworksAroundTheTunnelEndsTheSession) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    const std::string route = "10.99.0.0/24 via " + network_.gateway_outer + " dev kv0";
    const std::string rule = "priority 100 to 10.99.0.0/24 lookup 100";
    const std::string ending = "network 10.99.0.0/24 goes around the tunnel: route " + route +
                               " in table 100, looked up by rule \"" + rule + "\"";
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "before the connect" : "after the connect");
        ASSERT_EQ(kovtest::run_command("ip route add " + route + " table 100"), 0);
        if (before) {
            ASSERT_EQ(kovtest::run_command("ip rule add " + rule), 0);
        }
        ASSERT_NO_FATAL_FAILURE(StartHost());
        if (!before) {
            ASSERT_TRUE(WaitConnected()) << HostErr();
            ASSERT_EQ(Ping(), 0) << HostErr();
            ASSERT_EQ(kovtest::run_command("ip rule add " + rule), 0);
        }
        ASSERT_NO_FATAL_FAILURE(
            ExpectEndedLeavingNothing(ending, "ip rule del " + rule + " && ip route del " + route + " table 100"));
        EXPECT_EQ(HostSaid("tirnel-host: connected"), !before) << HostErr();
    }
}

// Every other way around the tunnel, made before the connect or after it:
// a route another program puts in the session's table (through the outer
// link, throw, with a TOS), and a rule ahead of the session's that jumps
// past it (for a part of a network, or on protocol and port), drops the
// traffic, cannot be asked about, or looks up a table through the outer
// link for some users. Before the connect the connect fails, after it the
// session ends, each with one line naming the route or the rule with every
// selector; the host logs out, leaves nothing, and nothing crossed the
// outer link in the clear. A route in the session's table, a rule
// another program keeps at the session's priority, or a VRF device's rule
// ahead of the session's, found before the connect refuses it before the
// portal is asked anything.
TEST_P(TunnelRoutes, EveryWayAroundTheTunnelFailsTheConnectOrEndsTheSession) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(false));
    const std::string outer = "via " + network_.gateway_outer + " dev kv0";
    const std::string others = " is another program's";
    const std::string network = "network 10.99.0.0/24 ";
    struct Case {
        std::vector<std::string> commands;  // after "ip"; undone in reverse, "add" made "del"
        std::string before;                 // the connect's failure
        std::string after;                  // the session's ending; empty: not made after the connect
        bool before_the_portal = false;     // the connect's failure comes before the portal is asked
    };
    const std::string goto_part = network + "goes around the tunnel: rule \"priority 100 to 10.99.0.0/25 goto 32766\" "
                                            "jumps past the session's rule";
    const std::string goto_port = network + "goes around the tunnel: rule \"priority 100 ipproto udp dport 9 goto "
                                            "32766\" jumps past the session's rule";
    const std::string blackhole =
        network + "cannot reach the tunnel: rule \"priority 100 to 10.99.0.0/24 blackhole\" drops its traffic";
    const std::string users = network + "goes around the tunnel: route 10.99.0.0/24 " + outer +
                              " in table 4242, looked up by rule \"priority 100 uidrange 1000-1000 lookup 4242\"";
    // The rule a VRF device brings.
    const std::string l3mdev =
        network + "may go around the tunnel: the kernel cannot be asked where rule \"priority 1000 l3mdev\" sends it";
    const std::string l3mdev_before = "the VPN's networks may go around the tunnel: the kernel cannot be asked where "
                                      "rule \"priority 1000 l3mdev\" (a VRF device's) sends them";
    const Case cases[] = {
        {{"route add 10.99.0.0/25 " + outer + " table 7270"},
         "table 7270 is in use: route 10.99.0.0/25 " + outer + others,
         network + "goes around the tunnel: route 10.99.0.0/25 " + outer + " in table 7270" + others},
        {{"route add throw 10.99.0.0/25 table 7270"}, "table 7270 is in use: route throw 10.99.0.0/25" + others,
         network + "goes around the tunnel: route throw 10.99.0.0/25 in table 7270" + others},
        {{"route add 10.99.0.0/24 tos 0x10 " + outer + " table 7270"},
         "table 7270 is in use: route 10.99.0.0/24 tos 0x10 " + outer + others,
         network + "goes around the tunnel: route 10.99.0.0/24 tos 0x10 " + outer + " in table 7270" + others},
        {{"rule add priority 100 to 10.99.0.0/25 goto 32766"}, goto_part, goto_part},
        {{"rule add priority 100 ipproto udp dport 9 goto 32766"}, goto_port, goto_port},
        {{"rule add priority 100 to 10.99.0.0/24 blackhole"}, blackhole, blackhole},
        {{"route add 10.99.0.0/24 " + outer + " table 4242", "rule add priority 100 uidrange 1000-1000 lookup 4242"},
         users, users},
        {{"rule add priority 1000 l3mdev"}, l3mdev_before, l3mdev, true},
        {{"rule add priority 7270 lookup 100"},
         "priority 7270 is in use: rule \"priority 7270 lookup 100\"" + others, ""},
    };
    for (const Case& c : cases) {
        std::string make, undo;
        for (const std::string& command : c.commands)
            make += (make.empty() ? "ip " : " && ip ") + command;
        for (auto command = c.commands.rbegin(); command != c.commands.rend(); ++command)
            undo += (undo.empty() ? "ip " : " && ip ") + std::regex_replace(*command, std::regex("^(route|rule) add"), "$1 del");
        for (const bool before : {true, false}) {
            if (!before && c.after.empty())
                continue;
            SCOPED_TRACE(make + (before ? ", before the connect" : ", after the connect"));
            if (before) {
                ASSERT_EQ(kovtest::run_command(make), 0) << make;
            }
            const size_t asked = PeerPaths().size();
            ASSERT_NO_FATAL_FAILURE(StartHost());
            if (!before) {
                ASSERT_TRUE(WaitConnected()) << HostErr();
                ASSERT_EQ(Ping(), 0) << HostErr();
                ASSERT_EQ(kovtest::run_command(make), 0) << make;
            }
            if (before && (c.before_the_portal || c.before.find(" 7270 is in use: ") != std::string::npos)) {
                ASSERT_NO_FATAL_FAILURE(ExpectRefusedBeforeThePortal(c.before, undo, asked));
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(ExpectEndedLeavingNothing(before ? c.before : c.after, undo));
            EXPECT_EQ(HostSaid("tirnel-host: connected"), !before) << HostErr();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Suites, TunnelRoutes, ::testing::Values(SuiteCase{"AesGcm", "aes-128-gcm", "aes128gcm16"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
