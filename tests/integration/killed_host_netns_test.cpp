// A tirnel-host killed with SIGKILL while connected (no clean-up at all)
// fails closed: the session's rule set outlives it, so the VPN's networks,
// whose routes went with the tunnel's interface, are dropped at the outer
// link rather than sent in the clear by the routes the machine has. The next
// host, from another state directory, takes over what the dead one left (its
// rule, its routes, its rule set), says on the terminal that the rule set
// is lifted, connects, and leaves nothing behind; a start after a clean
// end says nothing of the kind.
// The client's namespace and the gateway's are joined by a veth pair; the
// gateway's end counts what arrives for the VPN's network in the clear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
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
constexpr char kGatewayInside[] = "10.99.0.1";
constexpr char kGatewayKeepAlive[] = "10.99.0.254";
constexpr char kInterface[] = "tirnelkill0";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "kill-Secret-3d9";

// What the gateway's end of the outer link counts: datagrams for the VPN's
// network, and those for the gateway's own outer address (the marker that
// a round has crossed).
constexpr char kCounters[] = R"(table netdev arrived {
    counter vpn { }
    counter marker { }
    chain ingress {
        type filter hook ingress device "kv1" priority 0;
        ip daddr 10.99.0.0/24 udp dport 9 counter name "vpn"
        ip daddr 10.200.1.2 udp dport 9 counter name "marker"
    }
}
)";

class KilledHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
            return;
        kovtest::issue_gateway_certificate("kill_gateway", kGatewayOuter);
    }

    void SetUp() override {
        if (!network_.build_for_test())
            return;
        gateway_ns_ = network_.gateway.get();
        for (const std::string& state : {first_state_, second_state_})
            kovtest::prepare_tunnel_host_files(dir_, state, kGatewayOuter, kUser, kPassword);
        kovtest::write_file(dir_.file("counters.nft"), kCounters);
        ASSERT_EQ(kovtest::run_command(gateway_ns_->shell("nft -f " + dir_.file("counters.nft"))), 0);
        kovtest::VpnTestPeer::Options o = kovtest::tunnel_peer_options(
            *gateway_ns_, kGatewayOuter, "kill_gateway", "portal,gateway,esp", {kUser, kPassword},
            kovtest::tunnel_portal_config(dir_, "kill-root"), kClientInside);
        o.sets.insert(o.sets.end(), {{"gateway.gw-address", kGatewayKeepAlive},
                                     {"gateway.routes", "10.99.0.0/24"},
                                     {"esp.tun", "kovgw0"},
                                     {"esp.tun-address", std::string(kGatewayInside) + "/24"},
                                     {"esp.gw-address", kGatewayKeepAlive}});
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
    }

    void TearDown() override {
        for (ChildProcess* host : {&first_, &second_, &third_})
            host->stop();
        peer_.reset();
    }

    // The host on the state directory, connected.
    void Connect(ChildProcess& host, const std::string& state, const std::string& err) {
        ASSERT_TRUE(kovtest::start_tun_host(host, kInterface, "1000", dir_, state, err));
        ASSERT_TRUE(kovtest::wait_until(
            [&] { return kovtest::read_file(err).find("tirnel-host: connected") != std::string::npos || !host.running(); },
            std::chrono::minutes(3)))
            << kovtest::read_file(err);
        ASSERT_NE(kovtest::read_file(err).find("tirnel-host: connected: "), std::string::npos)
            << kovtest::read_file(err);
    }

    // The lines of the host's terminal output that tell of a rule set lifted.
    static std::vector<std::string> lifted_lines(const std::string& err) {
        std::vector<std::string> lines;
        std::istringstream output(kovtest::read_file(err));
        for (std::string line; std::getline(output, line);)
            if (line.find("lifted") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    long counted(const std::string& counter) {
        static const std::regex packets(R"(packets (\d+))");
        const std::string listing =
            kovtest::command_output(gateway_ns_->shell("nft list counter netdev arrived " + counter));
        std::smatch match;
        return std::regex_search(listing, match, packets) ? std::stol(match[1].str()) : -1;
    }

    // Datagrams for the VPN's network (a drop of the rule set refuses them
    // at once), then one for the gateway's outer address; once that one
    // has arrived, the datagrams for the VPN's network that crossed the
    // outer link in the clear.
    long clear_datagrams() {
        const long before = counted("vpn");
        const long markers = counted("marker");
        kovtest::run_args({"/usr/bin/python3", "-c",
                           "import socket\n"
                           "with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:\n"
                           "    for _ in range(20):\n"
                           "        try:\n"
                           "            s.sendto(b'x', ('10.99.0.5', 9))\n"
                           "        except PermissionError:\n"
                           "            pass\n"
                           "    s.sendto(b'x', ('10.200.1.2', 9))\n"});
        EXPECT_TRUE(kovtest::wait_until([&] { return counted("marker") > markers; }));
        return counted("vpn") - before;
    }

    kovtest::TempDir dir_;
    const std::string first_state_ = dir_.file("first-state");
    const std::string second_state_ = dir_.file("second-state");
    const std::string first_err_ = dir_.file("first-stderr.txt");
    const std::string second_err_ = dir_.file("second-stderr.txt");
    const std::string third_err_ = dir_.file("third-stderr.txt");
    kovtest::GatewayNetwork network_;
    const kovtest::HeldNetworkNamespace* gateway_ns_ = nullptr;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess first_, second_, third_;
};

TEST_F(KilledHost, RuleSetOutlivesItUntilTheNextHostOfAnyStateDirectory) {
    ASSERT_NO_FATAL_FAILURE(Connect(first_, first_state_, first_err_));
    EXPECT_EQ(lifted_lines(first_err_), std::vector<std::string>{}) << "nothing was left to lift";
    const std::string table = std::string("table inet tirnel_") + kInterface;
    ASSERT_EQ(kovtest::command_output("nft list tables"), table + "\n");
    first_.kill_now();

    EXPECT_EQ(kovtest::command_output("nft list tables"), table + "\n") << "the table went with the host";
    EXPECT_EQ(clear_datagrams(), 0);

    ASSERT_NO_FATAL_FAILURE(Connect(second_, second_state_, second_err_));
    const std::string log = kovtest::read_file(second_state_ + "/DiagOutputDir/tirnel-host.log");
    for (const std::string& line :
         {"rule set tirnel_" + std::string(kInterface) + " left by an earlier run removed",
          std::string("rule \"priority 7270 lookup 7270\" left by an earlier run removed")})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
    EXPECT_EQ(lifted_lines(second_err_),
              std::vector<std::string>{"tirnel-host: lifted the rule set tirnel_" + std::string(kInterface) +
                                       " that an earlier run left when it was killed (it held back the VPN's "
                                       "networks until now)"})
        << kovtest::read_file(second_err_);
    EXPECT_EQ(kovtest::command_output("nft list tables"), table + "\n");
    EXPECT_EQ(clear_datagrams(), 0);
    ASSERT_TRUE(second_.send_signal(SIGINT));
    EXPECT_EQ(second_.wait(), 0) << kovtest::read_file(second_err_);
    EXPECT_EQ(kovtest::command_output("nft list tables"), "");
    EXPECT_EQ(kovtest::command_output("ip rule show priority 7270"), "");
    EXPECT_EQ(kovtest::command_output("ip route show table 7270 2>/dev/null"), "");

    // The dead host's state directory, cleaned by the second, starts as new.
    ASSERT_NO_FATAL_FAILURE(Connect(third_, first_state_, third_err_));
    EXPECT_EQ(lifted_lines(third_err_), std::vector<std::string>{}) << kovtest::read_file(third_err_);
    ASSERT_TRUE(third_.send_signal(SIGINT));
    EXPECT_EQ(third_.wait(), 0) << kovtest::read_file(third_err_);
    EXPECT_EQ(kovtest::command_output("nft list tables"), "");
}

// A host killed while connected whose record is then damaged (cut short,
// emptied, a folder in its place) or gone with the machine lock's note (an
// earlier start kept it aside): the next host, from another state
// directory or its own, keeps the damaged record aside and says so, lifts
// what is known as the dead run's own (its rule, its routes, its rule set)
// in one line, connects, and leaves nothing. A folder was only logged and
// stayed, and no later run of that state directory had a record.
TEST_F(KilledHost, KilledHostWhoseRecordCannotBeReadIsLiftedAllTheSame) {
    const std::string record = first_state_ + "/tun-channel-record.json";
    const std::string lock_folder = std::getenv("TIRNEL_RUN_DIR");
    enum class Damage { Cut, Emptied, Folder, Gone };
    const struct {
        const char* what;
        Damage damage;
        std::string next_state;
        std::string next_err;
        std::string said;  // why it cannot be read, with its second name
    } cases[] = {
        {"cut short", Damage::Cut, second_state_, second_err_, "(it is malformed); kept as " + record + ".broken,"},
        {"emptied", Damage::Emptied, second_state_, second_err_, "(it is empty); kept as " + record + ".broken-2,"},
        {"a folder in its place", Damage::Folder, second_state_, second_err_,
         "(it is a directory); kept as " + record + ".broken-3,"},
        {"gone with the lock's note", Damage::Gone, first_state_, third_err_, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Connect(first_, first_state_, first_err_));
        const std::string recorded = kovtest::read_file(record);
        ASSERT_NE(recorded.find("\"rules\":[{"), std::string::npos) << recorded;
        first_.kill_now();
        switch (c.damage) {
        case Damage::Cut: kovtest::write_file(record, recorded.substr(0, recorded.size() / 2)); break;
        case Damage::Emptied: kovtest::write_file(record, ""); break;
        case Damage::Folder:
            ASSERT_EQ(unlink(record.c_str()), 0);
            ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
            break;
        case Damage::Gone:
            ASSERT_EQ(unlink(record.c_str()), 0);
            for (const auto& entry : std::filesystem::directory_iterator(lock_folder))
                std::filesystem::remove(entry.path());
            break;
        }

        ChildProcess& next = c.next_state == second_state_ ? second_ : third_;
        ASSERT_NO_FATAL_FAILURE(Connect(next, c.next_state, c.next_err));
        EXPECT_EQ(lifted_lines(c.next_err),
                  std::vector<std::string>{
                      "tirnel-host: lifted what a killed earlier run left (this client's own, though no record named "
                      "it): rule \"priority 7270 lookup 7270\" (IPv4); route 10.200.1.0/24 dev kv0 in table 7270; "
                      "route 10.200.1.2/32 dev kv0 in table 7270; rule set tirnel_" + std::string(kInterface) +
                      " (it held back the VPN's networks until now)"})
            << kovtest::read_file(c.next_err);
        if (!c.said.empty()) {
            EXPECT_NE(kovtest::read_file(c.next_err).find("tirnel-host: the record of an earlier run " + record +
                                                          " cannot be read " + c.said),
                      std::string::npos)
                << kovtest::read_file(c.next_err);
        }
        EXPECT_EQ(clear_datagrams(), 0);
        ASSERT_TRUE(next.send_signal(SIGINT));
        EXPECT_EQ(next.wait(), 0) << kovtest::read_file(c.next_err);
        EXPECT_EQ(kovtest::command_output("nft list tables"), "");
        EXPECT_EQ(kovtest::command_output("ip rule show priority 7270"), "");
        EXPECT_EQ(kovtest::command_output("ip route show table 7270 2>/dev/null"), "");
    }
}

}  // namespace
