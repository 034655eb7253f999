// UDP through a real TUN device with its offloads, in a network namespace
// of the test's own: a run of one UDP flow written to the device arrives
// as one super-packet (a socket that takes coalesced datagrams receives it
// in one call, with its datagram size), and a segmented send of a local
// socket into the device comes out as the datagrams a wire would carry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

#include "kovplatform/tunnel_transport.h"
#include "kovplatform/tun_vpn_channel.h"

using namespace kovplatform;

namespace {

constexpr char kTunnelAddress[] = "10.8.0.2";
constexpr char kFarAddress[] = "10.9.0.5";  // inside the tunnel's route
constexpr uint16_t kLocalPort = 6000, kFarPort = 7000;
constexpr int kSafetyNetMs = 10000;  // reached only when nothing comes

uint16_t sum_words(const uint8_t* bytes, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < length ? bytes[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t get16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

void put16(std::vector<uint8_t>& p, size_t at, uint16_t value) {
    p[at] = static_cast<uint8_t>(value >> 8);
    p[at + 1] = static_cast<uint8_t>(value);
}

// The UDP pseudo-header's sum of an IPv4 packet.
uint32_t pseudo_header(const std::vector<uint8_t>& p) {
    return sum_words(p.data() + 12, 8) + 17u + static_cast<uint32_t>(p.size() - 20);
}

// An IPv4 UDP datagram from the far end to the tunnel's address, every
// length and checksum right.
std::vector<uint8_t> datagram_to_tunnel(const std::vector<uint8_t>& payload, uint16_t identification) {
    std::vector<uint8_t> p(28);
    p[0] = 0x45;
    put16(p, 4, identification);
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, kFarAddress, p.data() + 12);
    inet_pton(AF_INET, kTunnelAddress, p.data() + 16);
    put16(p, 20, kFarPort);
    put16(p, 22, kLocalPort);
    p.insert(p.end(), payload.begin(), payload.end());
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 10, static_cast<uint16_t>(~sum_words(p.data(), 20)));
    put16(p, 24, static_cast<uint16_t>(p.size() - 20));
    put16(p, 26, static_cast<uint16_t>(~sum_words(p.data() + 20, p.size() - 20, pseudo_header(p))));
    return p;
}

std::vector<uint8_t> payload_of(size_t length, uint8_t seed) {
    std::vector<uint8_t> payload(length);
    for (size_t i = 0; i < length; ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + seed);
    return payload;
}

// The packets the kernel has handed over to the device's reader
// (/proc/net/dev: the device's transmitted packets), -1 when not listed.
long handed_over(const std::string& device) {
    std::istringstream lines(kovtest::read_file("/proc/net/dev"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        const size_t name = line.find_first_not_of(' ');
        if (colon == std::string::npos || line.compare(name, colon - name, device) != 0)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        long value = -1;
        for (int i = 0; i < 10 && fields >> value; ++i) {
        }
        return value;  // the tenth: transmitted packets
    }
    return -1;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kSafetyNetMs) == 1;
}

sockaddr_in address(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

class TunUdpRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
        // Each test runs in its own process (one ctest case each): the whole
        // process moves into a namespace of its own, which goes with it.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        transport_ = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
        peer_ = fds[1];
        TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirneludp%d";
        tun.use_resolvectl = false;
        tun.diagnostic_log = [this](std::string_view message) { log_ += std::string(message) + "\n"; };
        channel_ = std::make_unique<TunVpnChannel>(VpnChannel::Options{}, tun);
        ChannelStartSettings s;
        s.ipv4_addresses = std::vector<std::string>{kTunnelAddress};
        s.routes.ipv4_inclusion_routes = {{"10.9.0.0", 24}};
        s.mtu = 1400;
        s.max_frame_size = 1500;
        s.main_transport = transport_;
        channel_->start(s);
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = address(kTunnelAddress, kLocalPort);
        ASSERT_EQ(bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    }
    void TearDown() override {
        if (socket_ >= 0)
            close(socket_);
        if (channel_)
            channel_->stop();
        if (peer_ >= 0)
            close(peer_);
    }

    std::shared_ptr<SocketTransport> transport_;
    int peer_ = -1;
    int socket_ = -1;
    std::string log_;
    std::unique_ptr<TunVpnChannel> channel_;
};

// Four datagrams of one flow, written together, reach a socket that takes
// coalesced datagrams as one receive of their payloads in order, with
// their size; a fifth of another port comes on its own.
TEST_F(TunUdpRuns, ARunOfOneFlowReachesTheDeviceAsOneSuperPacket) {
    int on = 1;
    ASSERT_EQ(setsockopt(socket_, SOL_UDP, UDP_GRO, &on, sizeof on), 0) << strerror(errno);
    PacketBufferList packets;
    std::vector<uint8_t> sent;
    for (uint16_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> payload = payload_of(1000, static_cast<uint8_t>(i));
        std::vector<uint8_t> bytes = datagram_to_tunnel(payload, static_cast<uint16_t>(100 + i));
        if (i == 4) {  // another flow: another source port
            put16(bytes, 20, kFarPort + 1);
            put16(bytes, 26, 0);
            put16(bytes, 26, static_cast<uint16_t>(~sum_words(bytes.data() + 20, bytes.size() - 20,
                                                              pseudo_header(bytes))));
        } else {
            sent.insert(sent.end(), payload.begin(), payload.end());
        }
        PacketBufferPtr buffer = channel_->pool()->acquire();
        std::memcpy(buffer->data(), bytes.data(), bytes.size());
        buffer->set_length(bytes.size());
        packets.append(std::move(buffer));
    }
    size_t next = 0;
    channel_->write_interface_packets(packets, next);
    EXPECT_EQ(next, 5u);

    std::vector<uint8_t> received(65536);
    char control[CMSG_SPACE(sizeof(int))];
    iovec part{received.data(), received.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ASSERT_TRUE(readable(socket_)) << log_;
    const ssize_t length = recvmsg(socket_, &message, MSG_DONTWAIT);
    ASSERT_GT(length, 0) << strerror(errno);
    received.resize(static_cast<size_t>(length));
    EXPECT_EQ(received, sent) << "one receive of " << length << " bytes; " << log_;
    int size = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
    EXPECT_EQ(size, 1000);

    std::vector<uint8_t> last(65536);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ASSERT_TRUE(readable(socket_));
    EXPECT_EQ(recvfrom(socket_, last.data(), last.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &from_length),
              1000);
    EXPECT_EQ(ntohs(from.sin_port), kFarPort + 1);
}

// A local socket's segmented send into the tunnel leaves the kernel as one
// super-packet (the device's count of packets handed over) and is read
// from the device as its datagrams: lengths and checksums complete,
// payloads in order.
TEST_F(TunUdpRuns, ASegmentedSendIsReadAsItsDatagrams) {
    const long before = handed_over(channel_->interface_name());
    ASSERT_GE(before, 0);
    const int size = 1000;
    ASSERT_EQ(setsockopt(socket_, SOL_UDP, UDP_SEGMENT, &size, sizeof size), 0) << strerror(errno);
    const std::vector<uint8_t> payload = payload_of(3 * 1000 + 321, 9);
    const sockaddr_in far = address(kFarAddress, kFarPort);
    ASSERT_EQ(sendto(socket_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&far), sizeof far),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);

    std::vector<uint8_t> joined;
    long others = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyNetMs);
    while (joined.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
        PacketBufferPtr buffer = channel_->pool()->acquire();
        if (!channel_->read_interface_packet(*buffer)) {
            readable(channel_->interface_fd());
            continue;
        }
        std::vector<uint8_t> p(buffer->data(), buffer->data() + buffer->length());
        if (p.size() < 28 || p[0] != 0x45 || p[9] != 17) {
            ++others;  // the kernel's own packets, should there be any
            continue;
        }
        SCOPED_TRACE("datagram " + std::to_string(joined.size() / 1000));
        EXPECT_EQ(get16(p, 2), p.size());
        EXPECT_EQ(sum_words(p.data(), 20), 0xffff);
        EXPECT_EQ(get16(p, 24), p.size() - 20);
        EXPECT_EQ(sum_words(p.data() + 20, p.size() - 20, pseudo_header(p)), 0xffff);
        EXPECT_EQ(get16(p, 22), kFarPort);
        EXPECT_LE(p.size() - 28, 1000u);
        joined.insert(joined.end(), p.begin() + 28, p.end());
    }
    EXPECT_EQ(joined, payload) << log_;
    EXPECT_EQ(handed_over(channel_->interface_name()) - before - others, 1) << log_;
}

}  // namespace
