// What the host says it sent, over ESP and over the TLS tunnel: the status
// line that "tirnel-host status" asks for and the ending line count the
// packets and bytes that the gateway received, as the gateway's own report
// counts them (the packets its tunnel end wrote to its TUN device). A
// packet the TLS tunnel sent itself is sent, not dropped; one the outer
// link's queue drops is dropped, not sent.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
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

// "N packets dropped on their way into the tunnel" of a line: N, or 0.
long long dropped_count(const std::string& line) {
    const std::regex dropped(R"(([0-9]+) packets? dropped on their way into the tunnel)");
    std::smatch match;
    return std::regex_search(line, match, dropped) ? std::stoll(match[1]) : 0;
}

// The ESP end owns the gateway's inside address and answers the keep-alives
// sent to its in-tunnel address (the TLS end gets no device).
const std::vector<std::pair<std::string, std::string>> kEspSets = {{"gateway.gw-address", "10.99.0.254"},
                                                                   {"esp.gw-address", "10.99.0.254"},
                                                                   {"esp.tun", "kovgw0"},
                                                                   {"esp.tun-address",
                                                                    std::string(kGatewayInside) + "/24"},
                                                                   {"ssltunnel.tun", ""}};

class TunnelCountsBase : public SslTunnelNetns {
protected:
    std::string Status() {
        int asked_status = -1;
        const std::string asked = kovtest::command_output(
            kovtest::output_dir() + "/tirnel-host status --state-dir " + state_ + " 2>&1", &asked_status);
        EXPECT_EQ(asked_status, 0) << asked;
        return asked;
    }
};

class TunnelCounts : public TunnelCountsBase, public ::testing::WithParamInterface<CountsCase> {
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

    const std::string asked = Status();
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

// Over TLS the gateway offers no ESP.
INSTANTIATE_TEST_SUITE_P(Tunnels, TunnelCounts,
                         ::testing::Values(CountsCase{"Esp", false, kEspSets},
                                           CountsCase{"Tls", true, {{"gateway.ipsec", "off"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shaping queue on the outer link, full under a flood into the tunnel:
// what it drops never reaches the gateway and counts as dropped.
using TunnelCountsUnderBackPressure = TunnelCountsBase;

TEST_F(TunnelCountsUnderBackPressure, WhatTheOuterQueueDropsCountsAsDropped) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(kEspSets));
    ASSERT_TRUE(Connected()) << HostErr();
    // Slow enough for the gateway's ESP end to take every datagram that
    // passes; its burst takes the host's largest message (a run of
    // datagrams goes as one) and its queue little more, so that the queue
    // drops whole messages.
    ASSERT_EQ(kovtest::run_command("tc qdisc add dev kv0 root tbf rate 1mbit burst 70kb limit 100kb"), 0);

    const int flood = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(flood, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, kGatewayInside, &to.sin_addr), 1);
    const std::vector<char> payload(1000, 'x');
    for (int i = 0; i < 3000; ++i)
        ::sendto(flood, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(flood);

    // Once the queue has drained, what the host says it sent is what the
    // gateway received (the deadline only a safety net).
    std::string asked;
    const bool agreed = kovtest::wait_until(
        [&] {
            const bool drained = kovtest::command_output("tc -s qdisc show dev kv0").find(" backlog 0b 0p") !=
                                 std::string::npos;
            asked = Status();
            const long long received = esp_report_.counter("to_tun");
            return drained && dropped_count(asked) > 0 && sent_counts(asked).first == received;
        },
        std::chrono::minutes(2));
    EXPECT_TRUE(agreed) << asked << esp_report_.text() << kovtest::command_output("tc -s qdisc show dev kv0");

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    const std::string ending = kovtest::last_line(HostErr());
    EXPECT_EQ(sent_counts(ending).first, esp_report_.counter("to_tun")) << ending << esp_report_.text();
    EXPECT_EQ(dropped_count(ending), dropped_count(asked)) << ending;
}

}  // namespace
