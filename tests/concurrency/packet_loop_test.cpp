#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/interface_gone.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/platform_error.h"
#include "test_support.h"

using namespace kovplatform;

namespace {

// How long a wait for something that must come may take: a safety net that
// only a hung loop reaches, never the verdict of a slow machine.
constexpr int kSafetyNetMs = 60000;

std::span<const uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Frames packets as "E:" + packet; unframes "E:" data, answers "PING" with a
// control frame "PONG"; keep-alives are "KA". With a transport of its own,
// it sends the frame of a packet starting with 'S' there itself and hands
// back an empty frame, as a stream tunnel that writes its records does.
class PassThroughPlugIn : public VpnPlugIn {
public:
    void connect(const std::shared_ptr<VpnChannel>&) override {}
    void disconnect(const std::shared_ptr<VpnChannel>&) override {}

    void get_keep_alive_payload(VpnChannel& channel, PacketBufferPtr& keep_alive) override {
        keep_alive = channel.get_send_packet_buffer();
        keep_alive->assign(as_bytes("KA"));
    }

    void encapsulate(VpnChannel& channel, PacketBufferList& packets,
                     PacketBufferList& encapsulated) override {
        size_t count = packets.size();
        for (size_t i = 0; i < count; ++i) {
            PacketBufferPtr packet = packets.remove_at_begin();
            if (fail_encapsulate.load() && packet->length() > 0 && packet->data()[0] == 'X')
                throw PlatformError(kErrorFail, "cannot encapsulate");
            PacketBufferPtr frame = channel.get_send_packet_buffer();
            std::memcpy(frame->data(), "E:", 2);
            std::memcpy(frame->data() + 2, packet->data(), packet->length());
            frame->set_length(packet->length() + 2);
            if (sends_itself && packet->length() > 0 && packet->data()[0] == 'S') {
                sends_itself->send(frame->bytes());
                frame->set_length(0);
            }
            encapsulated.append(std::move(frame));
            packets.append(std::move(packet));
        }
    }

    void decapsulate(VpnChannel& channel, PacketBuffer& received, PacketBufferList& decapsulated,
                     PacketBufferList& control) override {
        std::string data(reinterpret_cast<const char*>(received.data()), received.length());
        if (data == "PING") {
            PacketBufferPtr pong = channel.get_send_packet_buffer();
            pong->assign(as_bytes("PONG"));
            control.append(std::move(pong));
            return;
        }
        if (data.rfind("E:", 0) != 0)
            return;  // not a frame of ours: dropped
        PacketBufferPtr packet = channel.get_receive_packet_buffer();
        packet->assign(received.bytes().subspan(2));
        decapsulated.append(std::move(packet));
    }

    std::atomic<bool> fail_encapsulate{false};
    std::shared_ptr<TunnelTransport> sends_itself;  // set before the loop starts
};

struct Peer {
    std::shared_ptr<SocketTransport> transport;
    int fd = -1;
    Peer() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        transport = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
        fd = fds[1];
    }
    ~Peer() { close(fd); }
    void send(const std::string& text) const { ::send(fd, text.data(), text.size(), MSG_DONTWAIT); }
    // The next datagram, or "" after the time-out.
    std::string receive(int timeout_ms = kSafetyNetMs) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Next datagram that is not a keep-alive.
    std::string receive_data(int timeout_ms = kSafetyNetMs) const {
        for (;;) {
            std::string frame = receive(timeout_ms);
            if (frame != "KA")
                return frame;
        }
    }
};

ChannelStartSettings settings_for(const Peer& peer) {
    ChannelStartSettings settings;
    settings.ipv4_addresses = std::vector<std::string>{"10.8.0.2"};
    settings.main_transport = peer.transport;
    return settings;
}

std::shared_ptr<MemoryVpnChannel> make_channel() {
    return std::make_shared<MemoryVpnChannel>(VpnChannel::Options{});
}

TEST(PacketLoop, CarriesPacketsBothWaysAndSendsControlFrames) {
    auto channel = make_channel();
    auto plugin = std::make_shared<PassThroughPlugIn>();
    Peer peer;
    PacketLoop loop(channel, plugin, {0, 8, nullptr});
    loop.start();
    channel->start(settings_for(peer));

    for (int i = 0; i < 20; ++i)
        channel->inject_interface_packet(as_bytes("packet-" + std::to_string(i)));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(peer.receive(), "E:packet-" + std::to_string(i));

    peer.send("E:reply-1");
    peer.send("garbage");
    peer.send("E:reply-2");
    peer.send("PING");
    EXPECT_EQ(peer.receive(), "PONG");
    ASSERT_TRUE(channel->wait_interface_packets(2, kSafetyNetMs));
    auto delivered = channel->take_interface_packets();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(std::string(delivered[0].begin(), delivered[0].end()), "reply-1");
    EXPECT_EQ(std::string(delivered[1].begin(), delivered[1].end()), "reply-2");

    loop.stop();
    PacketLoopStats stats = loop.stats();
    EXPECT_EQ(stats.packets_from_interface, 20u);
    EXPECT_EQ(stats.frames_sent, 20u);
    EXPECT_EQ(stats.transport_reads, 4u);
    EXPECT_EQ(stats.packets_to_interface, 2u);
    EXPECT_EQ(stats.bytes_from_interface, 10u * 8 + 10u * 9) << "packet-0 ... packet-19";
    EXPECT_EQ(stats.bytes_to_interface, 14u) << "reply-1, reply-2";
    EXPECT_EQ(stats.control_frames_sent, 1u);
    EXPECT_EQ(channel->pool()->in_use(), 0u) << "every buffer went back to the pool";
}

TEST(PacketLoop, KeepAliveTimerSendsThePlugInsPayload) {
    auto channel = make_channel();
    Peer peer;
    PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(), {20, 8, nullptr});
    loop.start();
    channel->start(settings_for(peer));
    EXPECT_EQ(peer.receive(), "KA");
    EXPECT_EQ(peer.receive(), "KA");
    loop.stop();
    EXPECT_GE(loop.stats().keep_alives_sent, 2u);
}

TEST(PacketLoop, FollowsRestartsAndIdlesWhileStopped) {
    auto channel = make_channel();
    std::atomic<int> failures{0};
    PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(),
                    {0, 8, [&](std::string_view) { ++failures; }});
    loop.start();
    Peer first;
    Peer second;
    channel->start(settings_for(first));
    channel->inject_interface_packet(as_bytes("one"));
    EXPECT_EQ(first.receive(), "E:one");

    channel->start(settings_for(second));  // a new tunnel, a new transport
    channel->inject_interface_packet(as_bytes("two"));
    EXPECT_EQ(second.receive(), "E:two");
    EXPECT_EQ(first.receive(50), "");

    channel->stop();
    channel->inject_interface_packet(as_bytes("held"));
    EXPECT_EQ(second.receive(100), "") << "nothing moves while the channel is stopped";
    channel->start(settings_for(second));
    EXPECT_EQ(second.receive(), "E:held");
    loop.stop();
    EXPECT_EQ(failures.load(), 0);
}

TEST(PacketLoop, AFailingPacketIsDroppedAndCounted) {
    auto channel = make_channel();
    auto plugin = std::make_shared<PassThroughPlugIn>();
    plugin->fail_encapsulate = true;
    std::atomic<int> logged{0};
    PacketLoop loop(channel, plugin, {0, 1, [&](std::string_view) { ++logged; }});
    loop.start();
    Peer peer;
    channel->start(settings_for(peer));
    channel->inject_interface_packet(as_bytes("X-bad"));
    channel->inject_interface_packet(as_bytes("good"));
    EXPECT_EQ(peer.receive(), "E:good");
    loop.stop();
    EXPECT_EQ(loop.stats().failures, 1u);
    EXPECT_EQ(logged.load(), 1);
}

// The lines the loop logs, as the test reads them.
class LoggedLines {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view text) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(text);
        };
    }
    size_t count(std::string_view part) {
        std::lock_guard guard(lock_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A stream transport that ends: closed by the peer, the loop says so;
// closed by this side (a disconnect), it says nothing. Two keep-alives that
// fail on the ended stream show that the loop has gone round since the end
// (its poll saw it before the first failed send).
TEST(PacketLoop, OnlyThePeersCloseOfAStreamIsReported) {
    const std::string peer_closed = "the tunnel transport was closed by the peer";
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "closed here" : "closed by the peer");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto transport = std::make_shared<SocketTransport>(TransportKind::Stream, fds[0]);
        auto channel = make_channel();
        LoggedLines logged;
        PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(), {10, 1, logged.sink()});
        loop.start();
        ChannelStartSettings settings;
        settings.ipv4_addresses = std::vector<std::string>{"10.8.0.2"};
        settings.main_transport = transport;
        channel->start(settings);
        if (ours)
            transport->shutdown();
        close(fds[1]);
        EXPECT_TRUE(kovtest::wait_until([&] {
            return logged.count("send on the tunnel transport failed") >= 2 && (ours || logged.count(peer_closed));
        }));
        EXPECT_EQ(logged.count(peer_closed), ours ? 0u : 1u);
        loop.stop();
    }
}

// A transport that refuses to send a frame holding "refuse" (a send that
// fails under back-pressure); the rest goes through the socket transport.
class RefusingTransport final : public TunnelTransport {
public:
    explicit RefusingTransport(std::shared_ptr<SocketTransport> inner) : inner_(std::move(inner)) {}
    TransportKind kind() const override { return inner_->kind(); }
    int native_handle() const override { return inner_->native_handle(); }
    void send(std::span<const uint8_t> frame) override {
        if (std::string(frame.begin(), frame.end()).find("refuse") != std::string::npos)
            throw PlatformError(kErrorFail, "transport send timed out");
        inner_->send(frame);
    }
    std::optional<size_t> receive(std::span<uint8_t> buffer) override { return inner_->receive(buffer); }

private:
    std::shared_ptr<SocketTransport> inner_;
};

// What became of the interface's packets: those whose frames the transport
// took, or the plug-in sent itself, are sent, with their bytes; one the
// plug-in made no frame of, or whose send failed, is dropped, and counted
// as such.
TEST(PacketLoop, CountsAsSentOnlyWhatTheTransportTook) {
    auto channel = make_channel();
    auto plugin = std::make_shared<PassThroughPlugIn>();
    plugin->fail_encapsulate = true;
    Peer peer;
    plugin->sends_itself = peer.transport;
    PacketLoop loop(channel, plugin, {0, 1, nullptr});
    loop.start();
    ChannelStartSettings settings = settings_for(peer);
    settings.main_transport = std::make_shared<RefusingTransport>(peer.transport);
    channel->start(settings);
    const struct {
        const char* packet;
        bool sent;
    } steps[] = {{"good", true},
                 {"X-no-frame", false},
                 {"refuse-me", false},
                 {"Sent-by-the-plug-in", true},
                 {"fine!", true}};
    uint64_t read = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.packet);
        channel->inject_interface_packet(as_bytes(step.packet));
        ++read;
        ASSERT_TRUE(kovtest::wait_until([&] {
            const PacketLoopStats stats = loop.stats();
            return stats.packets_sent + stats.packets_dropped_outbound == read;
        }));
        if (step.sent) {
            EXPECT_EQ(peer.receive(), std::string("E:") + step.packet);
        }
    }
    loop.stop();
    const PacketLoopStats stats = loop.stats();
    EXPECT_EQ(stats.packets_from_interface, 5u);
    EXPECT_EQ(stats.packets_sent, 3u);
    EXPECT_EQ(stats.bytes_sent, 4u + 19u + 5u) << "good, Sent-by-the-plug-in, fine!";
    EXPECT_EQ(stats.packets_dropped_outbound, 2u);
    EXPECT_EQ(stats.failures, 2u);
}

// Traffic both ways while another thread restarts and stops the channel:
// the loop must neither crash nor race (ThreadSanitizer) nor hang at stop.
TEST(PacketLoop, TrafficRacingRestartsAndStop) {
    auto channel = make_channel();
    PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(), {5, 4, nullptr});
    loop.start();
    Peer peers[2];
    channel->start(settings_for(peers[0]));
    std::atomic<bool> done{false};
    std::thread injector([&] {
        for (int i = 0; !done; ++i) {
            channel->inject_interface_packet(as_bytes("p" + std::to_string(i)));
            std::this_thread::yield();
        }
    });
    std::thread sender([&] {
        for (int i = 0; !done; ++i) {
            peers[i % 2].send("E:r" + std::to_string(i));
            std::this_thread::yield();
        }
    });
    std::thread drainer([&] {
        char buffer[4096];
        while (!done)
            for (const Peer& peer : peers)
                while (recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
    });
    for (int round = 0; round < 30; ++round) {
        channel->start(settings_for(peers[round % 2]));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (round % 5 == 0)
            channel->stop();
    }
    loop.stop();
    done = true;
    injector.join();
    sender.join();
    drainer.join();
    PacketLoopStats stats = loop.stats();
    EXPECT_GT(stats.frames_sent + stats.packets_to_interface, 0u);
    channel->take_interface_packets();
}

// The loop's transport is a UDP socket on loopback; the peer's transport
// sends the frames as one segmented message, which the loop's socket
// takes as one coalesced receive.
TEST(PacketLoop, DatagramsHeldByTheTransportAreDeliveredWithoutMoreTraffic) {
    int fds[2];
    sockaddr_in addresses[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addresses[i] = {};
        addresses[i].sin_family = AF_INET;
        addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addresses[i];
        ASSERT_GE(fds[i], 0);
        ASSERT_EQ(bind(fds[i], reinterpret_cast<sockaddr*>(&addresses[i]), sizeof addresses[i]), 0);
        ASSERT_EQ(getsockname(fds[i], reinterpret_cast<sockaddr*>(&addresses[i]), &length), 0);
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(connect(fds[i], reinterpret_cast<sockaddr*>(&addresses[1 - i]), sizeof addresses[0]), 0);
    auto loop_side = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
    SocketTransport peer(TransportKind::Datagram, fds[1]);

    auto channel = make_channel();
    PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(), {0, 4, nullptr});
    loop.start();
    ChannelStartSettings settings;
    settings.ipv4_addresses = std::vector<std::string>{"10.8.0.2"};
    settings.main_transport = loop_side;
    channel->start(settings);
    // The loop's first receive (of a first datagram) turns coalescing on.
    const std::string first = "E:first";
    peer.send(as_bytes(first));
    ASSERT_TRUE(channel->wait_interface_packets(1, kSafetyNetMs));
    channel->take_interface_packets();

    std::vector<std::string> frames;
    std::vector<std::span<const uint8_t>> batch;
    for (int i = 10; i < 30; ++i)
        frames.push_back("E:packet-" + std::to_string(i));
    for (const std::string& frame : frames)
        batch.push_back(as_bytes(frame));
    ASSERT_EQ(peer.send_batch(batch, nullptr), frames.size());
    if (peer.segmented_sends() == 0)
        GTEST_SKIP() << "the kernel has no UDP segmentation";
    ASSERT_TRUE(channel->wait_interface_packets(frames.size(), kSafetyNetMs))
        << "the loop waited on the socket while the transport held datagrams";
    std::vector<std::string> delivered;
    for (const auto& packet : channel->take_interface_packets())
        delivered.emplace_back(packet.begin(), packet.end());
    loop.stop();
    ASSERT_EQ(delivered.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(delivered[i], frames[i].substr(2));
    EXPECT_EQ(loop_side->coalesced_receives(), 1u);
}

// Four workers a direction: a flood each way, sent while the other comes
// in, arrives whole, each packet once and in the order it was sent.
TEST(PacketLoop, WorkersCarryFloodsBothWaysWholeAndInOrder) {
    constexpr int kPackets = 3000;
    auto channel = make_channel();
    PacketLoopOptions options{0, 8, nullptr};
    options.workers = 4;
    PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(), options);
    ASSERT_EQ(loop.workers(), 4u);
    loop.start();
    Peer peer;
    channel->start(settings_for(peer));
    std::vector<std::string> outbound, inbound;
    for (int i = 0; i < kPackets; ++i) {
        outbound.push_back("o" + std::to_string(i));
        inbound.push_back("i" + std::to_string(i));
    }
    std::thread injector([&] {
        for (const std::string& packet : outbound)
            channel->inject_interface_packet(as_bytes(packet));
    });
    std::thread sender([&] {
        for (const std::string& packet : inbound) {
            const std::string frame = "E:" + packet;
            ASSERT_EQ(::send(peer.fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
        }
    });
    std::vector<std::string> sent;
    for (std::string frame; sent.size() < outbound.size() && !(frame = peer.receive()).empty();)
        sent.push_back(frame.substr(2));
    injector.join();
    sender.join();
    EXPECT_EQ(sent, outbound);
    ASSERT_TRUE(channel->wait_interface_packets(kPackets, kSafetyNetMs));
    std::vector<std::string> delivered;
    for (const auto& packet : channel->take_interface_packets())
        delivered.emplace_back(packet.begin(), packet.end());
    EXPECT_EQ(delivered, inbound);
    loop.stop();
    EXPECT_EQ(loop.stats().failures, 0u);
    EXPECT_EQ(channel->pool()->in_use(), 0u) << "every buffer went back to the pool";
}

// A channel whose interface has gone: always readable, every read says so.
class VanishedChannel final : public VpnChannel {
public:
    VanishedChannel() : VpnChannel(Options{}) {
        if (pipe(fds_) != 0 || ::write(fds_[1], "x", 1) != 1)
            throw std::runtime_error("pipe");
    }
    ~VanishedChannel() override {
        stop();
        close(fds_[0]);
        close(fds_[1]);
    }
    void log_diagnostic_message(std::string_view) override {}
    void set_error_message(std::string_view) override {}
    int interface_fd() const override { return fds_[0]; }
    bool read_interface_packet(PacketBuffer&) override { throw InterfaceGone("tirnel9"); }
    void write_interface_packet(const PacketBuffer&) override { throw InterfaceGone("tirnel9"); }

protected:
    void apply_start(const ChannelStartSettings&) override {}
    void apply_stop() noexcept override {}

private:
    int fds_[2] = {-1, -1};
};

// An interface that is gone ends the session once, with its reason,
// instead of failing packet after packet for ever. The reason is the
// channel's termination message only: however many workers find the
// interface gone, none of them logs it as well.
TEST(PacketLoop, AGoneInterfaceEndsTheSession) {
    for (size_t workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers a direction");
        auto channel = std::make_shared<VanishedChannel>();
        std::mutex lock;
        std::vector<std::string> logged;
        PacketLoopOptions options{0, 8, [&](std::string_view text) {
                                      std::lock_guard guard(lock);
                                      logged.emplace_back(text);
                                  }};
        options.workers = workers;
        PacketLoop loop(channel, std::make_shared<PassThroughPlugIn>(), options);
        loop.start();
        Peer peer;
        channel->start(settings_for(peer));
        peer.send("E:to a gone interface");  // the inbound side finds it gone too
        ASSERT_TRUE(channel->finished_event().wait(kSafetyNetMs));
        EXPECT_EQ(channel->state(), ChannelState::Terminated);
        EXPECT_EQ(channel->termination_message(), "interface tirnel9 went away");
        loop.stop();
        std::lock_guard guard(lock);
        EXPECT_TRUE(logged.empty()) << testing::PrintToString(logged);
    }
}

}  // namespace
