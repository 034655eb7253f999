#pragma once
// The reference of the TUN benchmark: a plain forwarder between a TUN
// device and a connected UDP socket, with the system calls of the host's
// packet loop: on each wake-up up to a batch of packets read from the
// device one per read and sent in one sendmmsg; up to a batch of datagrams
// taken in one recvmmsg and written to the device one per write. Nothing
// is transformed: a packet is a datagram's payload and back. On a device
// that carries the offloads' header (IFF_VNET_HDR) the forwarder skips it
// on each read and writes an empty one before each packet; it never asks
// for offloads itself.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "datagram_batch.h"

namespace kovbench {

class TunUdpForwarder {
public:
    // tun: the device's descriptor (non-blocking); udp: connected, owned;
    // device_header: the device carries the offloads' header.
    TunUdpForwarder(int tun, int udp, bool device_header = false)
        : tun_(tun), udp_(udp), header_length_(device_header ? sizeof header_ : 0) {}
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
                iovec parts[2] = {{header_, header_length_}, {batch.at(count), kDatagram}};
                ssize_t n = readv(tun_, parts, 2);
                if (n <= static_cast<ssize_t>(header_length_))
                    break;
                batch.reset(count++, static_cast<size_t>(n) - header_length_);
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
            uint8_t empty[sizeof header_] = {};
            for (int i = 0; i < n; ++i) {
                iovec parts[2] = {{empty, header_length_}, {batch.at(static_cast<size_t>(i)), batch.messages[i].msg_len}};
                if (writev(tun_, parts, 2) < 0 && errno == EBADF)
                    abort();
            }
        }
    }

    const int tun_;
    const int udp_;
    uint8_t header_[10] = {};  // the device's header of a read, not looked at
    const size_t header_length_;
    DirectionThreads threads_;
};

}  // namespace kovbench
