#pragma once
// A gateway's ESP end written for speed, for benchmarks that measure the
// client end to end: ESP datagrams arriving on the gateway's UDP socket are
// opened with the ESP engine and their inner packets written to a TUN
// device; packets read from the device are sealed and sent to the client's
// address (learnt from the latest datagram that opened). One thread per
// direction, batched: one recvmmsg of up to a batch, each packet opened in
// place and written to the device; up to a batch read from the device, each
// sealed in place and all sent in one sendmmsg.
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "datagram_batch.h"
#include "esp_sa_file.h"

namespace kovbench {

class EspGatewayEnd {
public:
    // udp: bound to the gateway's ESP port; tun: the gateway's TUN device,
    // non-blocking. Both owned.
    EspGatewayEnd(int udp, int tun) : udp_(udp), tun_(tun) {}
    ~EspGatewayEnd() {
        threads_.stop();
        close(udp_);
        close(tun_);
    }
    EspGatewayEnd(const EspGatewayEnd&) = delete;
    EspGatewayEnd& operator=(const EspGatewayEnd&) = delete;

    // Keys the association as the gateway and starts both directions;
    // false when the engine refused the keys. Once.
    bool start(const EspSaFile& sa) {
        if (threads_.running() || key_gateway_sa(&sa_, sa) != 0)
            return false;
        threads_.start([this] { inbound(); }, [this] { outbound(); });
        return true;
    }

    // Datagrams the engine refused to open (malformed, forged, replayed).
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
    // The CPU seconds of both directions' threads since the start.
    double cpu_seconds() { return threads_.cpu_seconds(); }

private:
    static uint64_t packed(const sockaddr_in& a) { return uint64_t{a.sin_addr.s_addr} << 16 | a.sin_port; }

    void inbound() {
        DatagramBatch batch;
        while (threads_.wait(udp_)) {
            for (size_t i = 0; i < kBatch; ++i)
                batch.reset(i, kDatagram, true);
            const int n = recvmmsg(udp_, batch.messages, kBatch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                unsigned char* inner = nullptr;
                uint16_t inner_length = 0;
                int is_ipv6 = 0;
                if (kov_ipsec_esp_decap(&sa_, batch.at(static_cast<size_t>(i)), batch.messages[i].msg_len, &inner,
                                        &inner_length, &is_ipv6) != 0) {
                    refused_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                client_.store(packed(batch.peers[i]), std::memory_order_relaxed);
                if (write(tun_, inner, inner_length) < 0 && errno == EBADF)
                    abort();
            }
        }
    }

    void outbound() {
        DatagramBatch batch;
        const size_t header = kov_esp_encap_header_length(&sa_.out);
        const size_t room = kDatagram - header - kov_esp_encap_max_trailer(&sa_.out);
        while (threads_.wait(tun_)) {
            const uint64_t client = client_.load(std::memory_order_relaxed);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = static_cast<uint32_t>(client >> 16);
            to.sin_port = static_cast<uint16_t>(client);
            size_t count = 0;
            while (count < kBatch) {
                const ssize_t n = read(tun_, batch.at(count) + header, room);
                if (n <= 0)
                    break;
                uint32_t length = 0;
                const uint8_t* packet = batch.at(count) + header;
                if (client == 0 || kov_ipsec_esp_encap(&sa_, batch.at(count), kDatagram, &length, packet,
                                                       static_cast<uint32_t>(n), packet[0] >> 4 == 6) != 0)
                    continue;  // no client yet, or a packet the engine refuses: dropped
                batch.reset(count, length, true);
                batch.peers[count++] = to;
            }
            send_batch(udp_, batch, count);
        }
    }

    const int udp_;
    const int tun_;
    kov_ipsec_sa sa_;
    std::atomic<uint64_t> client_{0};  // address << 16 | port, network order; 0: none yet
    std::atomic<uint64_t> refused_{0};
    DirectionThreads threads_;  // last: stopped before what they use goes
};

}  // namespace kovbench
