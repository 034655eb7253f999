#pragma once
// The outer transport of a tunnel: the socket that carries the tunnel's
// frames to the gateway. A tunnel associates it with the VPN channel and the
// channel's host then reads and writes it, while the tunnel may still write
// frames of its own (keep-alives, requests); both go through send(), which
// keeps each frame whole.
//
// A transport may be associated before its socket is connected (a stream
// tunnel associates first and connects after); the channel only needs it
// connected when it starts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

namespace kovplatform {

enum class TransportKind { Datagram, Stream };

class TunnelTransport {
public:
    virtual ~TunnelTransport() = default;
    virtual TransportKind kind() const = 0;
    // The connected socket, -1 while there is none. Once given out, the
    // descriptor stays valid for as long as the object lives (closing it
    // shuts it down; only destruction releases it), so a poll on it never
    // meets a reused number.
    virtual int native_handle() const = 0;
    // Sends one frame whole (a datagram; all bytes of a stream frame).
    // Throws PlatformError when it cannot.
    virtual void send(std::span<const uint8_t> frame) = 0;
    // Reads what is waiting without blocking: one datagram, or the bytes of
    // a stream that fit. nullopt: nothing waiting. 0 on a stream: the peer
    // closed it. Throws PlatformError on a failure.
    virtual std::optional<size_t> receive(std::span<uint8_t> buffer) = 0;

    // Sends each frame whole, in order, as send() does; a datagram socket
    // hands the kernel many frames in one call. A frame that cannot be sent
    // is reported to failed and skipped. Returns how many were sent.
    virtual size_t send_batch(std::span<const std::span<const uint8_t>> frames,
                              const std::function<void(const std::exception&)>& failed);
    // Reads what is waiting without blocking, one datagram into each buffer
    // (a datagram socket takes many in one call); lengths[i] is the real
    // length of the i-th (longer than its buffer: it did not fit and is to
    // be dropped). Returns how many were read, 0 when nothing is waiting.
    // Datagram transports only: a stream throws PlatformError. Throws
    // PlatformError on a failure.
    virtual size_t receive_batch(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths);
};

// A transport over a POSIX socket owned by the object.
class SocketTransport final : public TunnelTransport {
public:
    // fd: a connected socket to own, or -1 to attach one later.
    explicit SocketTransport(TransportKind kind, int fd = -1);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // Takes a connected socket once; throws PlatformError when one is held.
    void attach(int fd);
    // Shuts the socket down both ways; the descriptor stays until destruction.
    void shutdown();

    TransportKind kind() const override { return kind_; }
    int native_handle() const override { return fd_.load(); }
    void send(std::span<const uint8_t> frame) override;
    std::optional<size_t> receive(std::span<uint8_t> buffer) override;
    size_t send_batch(std::span<const std::span<const uint8_t>> frames,
                      const std::function<void(const std::exception&)>& failed) override;
    size_t receive_batch(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths) override;

private:
    // Waits until the socket takes more; throws when it does not in time.
    static void wait_for_room(int fd);

    const TransportKind kind_;
    std::atomic<int> fd_;
    std::mutex send_lock_;  // keeps frames of concurrent senders whole
};

}  // namespace kovplatform
