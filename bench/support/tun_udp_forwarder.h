#pragma once
// The reference of the TUN benchmark: a plain forwarder between a TUN
// device and a connected UDP socket, with the system calls of the host's
// packet loop: on each wake-up up to a batch of packets read from the
// device one per read and sent in one sendmmsg; up to a batch of datagrams
// taken in one recvmmsg and written to the device one per write. Nothing
// is transformed: a packet is a datagram's payload and back.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "datagram_batch.h"

namespace kovbench {

class TunUdpForwarder {
public:
    // tun: the device's descriptor (non-blocking); udp: connected, owned.
    TunUdpForwarder(int tun, int udp) : tun_(tun), udp_(udp) {}
    ~TunUdpForwarder() {
        threads_.stop();
        close(udp_);
    }
    int udp() const { return udp_; }

    // The stop signal is consumed by the stop before.
    void start() {
        threads_.start([this] { outbound(); }, [this] { inbound(); });
    }
    void stop() { threads_.stop(); }
    // The CPU seconds of both directions' threads since the start.
    double cpu_seconds() { return threads_.cpu_seconds(); }

private:
    void outbound() {
        DatagramBatch batch;
        while (threads_.wait(tun_)) {
            size_t count = 0;
            while (count < kBatch) {
                ssize_t n = read(tun_, batch.at(count), kDatagram);
                if (n <= 0)
                    break;
                batch.reset(count++, static_cast<size_t>(n));
            }
            send_batch(udp_, batch, count);
        }
    }

    void inbound() {
        DatagramBatch batch;
        while (threads_.wait(udp_)) {
            for (size_t i = 0; i < kBatch; ++i)
                batch.reset(i, kDatagram);
            int n = recvmmsg(udp_, batch.messages, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            for (int i = 0; i < n; ++i)
                if (write(tun_, batch.at(static_cast<size_t>(i)), batch.messages[i].msg_len) < 0 && errno == EBADF)
                    abort();
        }
    }

    const int tun_;
    const int udp_;
    DirectionThreads threads_;
};

}  // namespace kovbench
