// The client's whole data path with the ESP tunnel, in one process: 1400-byte
// packets read from the (in-memory) virtual interface, through the
// plug-in's Encapsulate into ESP, sent as UDP datagrams over loopback in
// one batched call; bounced back by a socket playing the gateway; read in
// one batched call, through Decapsulate and written to the interface.
// Against the reference: the ESP engine alone sealing and opening the same
// packets. Items per second are packets per second (each packet makes the
// whole round).
//
// The tunnel is keyed with the same key and SPI in both directions, so the
// bounced datagrams are valid inbound ESP (in order, so the replay window
// takes every one).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "../tests/support/esp_test_support.h"
#include "../tests/support/esp_tunnel_support.h"
#include "CClientConfig.h"
#include "CControlManagerWin10.h"
#include "CKovNATTunnelVpnWin10.h"
#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/tunnel_transport.h"

using namespace kovplatform;

namespace {

constexpr size_t kPacket = 1400;
constexpr size_t kBatch = 32;
const kovtest::EspSuite kSuites[] = {{"aes128", "sha1"}, {"aes128gcm16", "null"}};

std::vector<uint8_t> packet_bytes() {
    return kovtest::inner_packet(kPacket, false, 5);
}

// Two UDP sockets on loopback connected to each other.
void loopback_pair(int& client, int& gateway) {
    auto bound = [] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    };
    client = bound();
    gateway = bound();
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(gateway, reinterpret_cast<sockaddr*>(&a), &length);
    connect(client, reinterpret_cast<sockaddr*>(&a), length);
    length = sizeof a;
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &length);
    connect(gateway, reinterpret_cast<sockaddr*>(&a), length);
}

struct Fixture {
    explicit Fixture(const kovtest::EspSuite& suite) : keys(suite) {
        // One key and SPI both ways (see above).
        keys.s2c_spi = keys.c2s_spi;
        keys.s2c_ekey = keys.c2s_ekey;
        keys.s2c_akey = keys.c2s_akey;
        g_controlManager = new CControlManagerWin10();
        config.m_strTunnelIPv4 = "10.99.0.2";
        config.m_strGwAddress = "10.99.0.254";
        config.m_strRemoteHost = "127.0.0.1";
        kovtest::fill_ipsec(config, suite, keys);
        auto* tunnel = new CKovNATTunnelVpnWin10(nullptr);
        if (tunnel->Init("127.0.0.1", "bench", &config) != 0 || tunnel->init_ipsec() != 0)
            abort();
        // What a finished connect sets: the packet path passes packets only
        // to a connected tunnel.
        tunnel->m_connected = 1;
        g_controlManager->ReplaceTunnel(tunnel);
        VpnChannel::Options options;
        options.configuration = std::make_shared<VpnChannelConfiguration>();
        channel = std::make_shared<MemoryVpnChannel>(options);
        int client = -1, gateway = -1;
        loopback_pair(client, gateway);
        transport = std::make_shared<SocketTransport>(TransportKind::Datagram, client);
        gateway_side = std::make_shared<SocketTransport>(TransportKind::Datagram, gateway);
    }
    ~Fixture() {
        delete g_controlManager->ReplaceTunnel(nullptr);
        CControlManager::ReleaseInstance();
    }
    kovtest::EspKeys keys;
    CClientConfig config{nullptr, nullptr};
    TirnelImpl plugin;
    std::shared_ptr<MemoryVpnChannel> channel;
    std::shared_ptr<SocketTransport> transport, gateway_side;
};

// Receives a whole batch of datagrams into the buffers; their lengths.
size_t receive_all(TunnelTransport& transport, std::vector<std::span<uint8_t>>& spans, std::vector<size_t>& lengths) {
    size_t got = 0;
    while (got < kBatch)
        got += transport.receive_batch(std::span(spans).subspan(got), std::span(lengths).subspan(got));
    return got;
}

void BM_ClientDataPath(benchmark::State& state) {
    Fixture f(kSuites[state.range(0)]);
    state.SetLabel(std::string(kSuites[state.range(0)].enc) + "/" + kSuites[state.range(0)].auth);
    const std::vector<uint8_t> bytes = packet_bytes();
    PacketBufferList packets, encapsulated, decapsulated, control;
    std::vector<std::span<const uint8_t>> batch;
    std::vector<std::vector<uint8_t>> storage(kBatch, std::vector<uint8_t>(kPacketBufferCapacity));
    std::vector<std::span<uint8_t>> spans;
    for (auto& s : storage)
        spans.emplace_back(s);
    std::vector<size_t> lengths(kBatch);
    std::vector<PacketBufferPtr> received(kBatch);
    for (auto& r : received)
        r = f.channel->get_receive_packet_buffer();
    for (auto _ : state) {
        // Out: interface, Encapsulate, one batched send.
        for (size_t i = 0; i < kBatch; ++i)
            f.channel->inject_interface_packet(bytes);
        for (size_t i = 0; i < kBatch; ++i) {
            PacketBufferPtr packet = f.channel->pool()->acquire();
            if (!f.channel->read_interface_packet(*packet))
                abort();
            packets.append(std::move(packet));
        }
        f.plugin.Encapsulate(*f.channel, packets, encapsulated);
        packets.clear();
        batch.clear();
        for (size_t i = 0; i < encapsulated.size(); ++i)
            batch.emplace_back(encapsulated.at(i)->bytes());
        if (f.transport->send_batch(batch, nullptr) != kBatch)
            abort();
        encapsulated.clear();
        // The gateway bounces them.
        size_t n = receive_all(*f.gateway_side, spans, lengths);
        batch.clear();
        for (size_t i = 0; i < n; ++i)
            batch.emplace_back(spans[i].data(), lengths[i]);
        f.gateway_side->send_batch(batch, nullptr);
        // Back: one batched receive, Decapsulate, interface.
        n = receive_all(*f.transport, spans, lengths);
        for (size_t i = 0; i < n; ++i) {
            received[i]->assign(std::span<const uint8_t>(spans[i].data(), lengths[i]));
            f.plugin.Decapsulate(*f.channel, *received[i], decapsulated, control);
        }
        while (PacketBufferPtr p = decapsulated.remove_at_begin())
            f.channel->write_interface_packet(*p);
        if (f.channel->take_interface_packets().size() != kBatch)
            abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The reference: the ESP engine alone doing the client's share of the
// round, sealing and opening the same packets, keyed as the tunnel is.
void BM_EspEngineReference(benchmark::State& state) {
    const kovtest::EspSuite& suite = kSuites[state.range(0)];
    state.SetLabel(std::string(suite.enc) + "/" + suite.auth);
    kovtest::EspKeys keys(suite);
    keys.s2c_spi = keys.c2s_spi;
    keys.s2c_ekey = keys.c2s_ekey;
    keys.s2c_akey = keys.c2s_akey;
    kov_ipsec_sa sa;
    if (kovtest::key_sa(&sa, suite, keys) != 0)
        abort();
    const std::vector<uint8_t> bytes = packet_bytes();
    const size_t header = kov_esp_encap_header_length(&sa.out);
    std::vector<uint8_t> buffer(kPacketBufferCapacity);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            uint32_t length = 0;
            std::memcpy(buffer.data() + header, bytes.data(), bytes.size());
            kov_ipsec_esp_encap(&sa, buffer.data(), buffer.size(), &length, buffer.data() + header,
                                static_cast<uint32_t>(bytes.size()), 0);
            unsigned char* inner = nullptr;
            uint16_t inner_length = 0;
            int ipv6 = 0;
            if (kov_ipsec_esp_decap(&sa, buffer.data(), length, &inner, &inner_length, &ipv6) != 0)
                abort();
            benchmark::DoNotOptimize(inner);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

}  // namespace

BENCHMARK(BM_ClientDataPath)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_EspEngineReference)->Arg(0)->Arg(1)->UseRealTime();
