// What the host says it sent, over ESP and over the TLS tunnel: the status
// line that "tirnel-host status" asks for and the ending line count the
// packets and bytes that the gateway received, as the gateway's own report
// counts them (the packets its tunnel end wrote to its TUN device). A
// packet the TLS tunnel sent itself is sent, not dropped.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ssl_tunnel_netns.h"
#include "test_support.h"
#include "tunnel_host_netns.h"

namespace {

using namespace kovtest::ssl_tunnel;

// Echo requests of 128 bytes (100 bytes of data, the ICMP and IPv4 headers).
constexpr int kPings = 4;
constexpr char kPingCommand[] = "ping -c 4 -i 0.2 -s 100 -W 10 ";

struct CountsCase {
    const char* name;
    bool tls;  // the gateway offers no ESP, and the TLS tunnel's end counts
    std::vector<std::pair<std::string, std::string>> sets;
};
void PrintTo(const CountsCase& c, std::ostream* out) { *out << c.name; }

// "sent N packets (B bytes)" of a status or ending line: N and B, or
// {-1, -1} when the line holds none.
std::pair<long long, long long> sent_counts(const std::string& line) {
    const std::regex sent(R"(sent ([0-9]+) packets? \(([0-9]+) bytes?\))");
    std::smatch match;
    if (!std::regex_search(line, match, sent))
        return {-1, -1};
    return {std::stoll(match[1]), std::stoll(match[2])};
}

class TunnelCounts : public SslTunnelNetns, public ::testing::WithParamInterface<CountsCase> {
protected:
    // The report of the tunnel end that carries this case's packets.
    const kovtest::EspEndReport& Received() const { return GetParam().tls ? ssl_report_ : esp_report_; }
    std::pair<long long, long long> ReceivedCounts() const {
        return {Received().counter("to_tun"), Received().counter("to_tun_bytes")};
    }
};

TEST_P(TunnelCounts, StatusAndEndingCountWhatTheGatewayReceived) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(GetParam().sets));
    ASSERT_TRUE(Connected()) << HostErr();
    ASSERT_EQ(kovtest::run_command(kPingCommand + std::string(kGatewayInside) + " > /dev/null"), 0) << HostErr();
    // Every request reached the gateway (its reply came back): wait for its
    // count, written after the packet.
    ASSERT_TRUE(kovtest::wait_until([&] { return Received().counter("to_tun") >= kPings; })) << Received().text();
    const std::pair<long long, long long> received = ReceivedCounts();
    EXPECT_EQ(received.first, kPings) << "nothing else crossed: " << Received().text();

    int asked_status = -1;
    const std::string asked = kovtest::command_output(
        kovtest::output_dir() + "/tirnel-host status --state-dir " + state_ + " 2>&1", &asked_status);
    ASSERT_EQ(asked_status, 0) << asked;
    EXPECT_EQ(sent_counts(asked), received) << asked << Received().text();
    EXPECT_EQ(asked.find("dropped on their way into the tunnel"), std::string::npos) << asked;

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    const std::string ending = kovtest::last_line(HostErr());
    EXPECT_EQ(ending.rfind("tirnel-host: disconnected after ", 0), 0u) << HostErr();
    EXPECT_EQ(sent_counts(ending), ReceivedCounts()) << ending << Received().text();
    EXPECT_EQ(ending.find("dropped on their way into the tunnel"), std::string::npos) << ending;
    EXPECT_FALSE(InterfaceLeft());
}

// Over ESP the ESP end owns the gateway's inside address and answers the
// keep-alives sent to its in-tunnel address (the TLS end gets no device);
// over TLS the gateway offers no ESP.
INSTANTIATE_TEST_SUITE_P(Tunnels, TunnelCounts,
                         ::testing::Values(CountsCase{"Esp",
                                                      false,
                                                      {{"gateway.gw-address", "10.99.0.254"},
                                                       {"esp.gw-address", "10.99.0.254"},
                                                       {"esp.tun", "kovgw0"},
                                                       {"esp.tun-address", std::string(kGatewayInside) + "/24"},
                                                       {"ssltunnel.tun", ""}}},
                                           CountsCase{"Tls", true, {{"gateway.ipsec", "off"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
