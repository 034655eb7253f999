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
#include <memory>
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
    // Datagrams received already wait in the transport (or a failure to
    // report does): the next receive_batch gives them without reading the
    // socket, which a poll of the socket does not show.
    virtual bool has_pending() const { return false; }
    // Datagrams the kernel dropped at the socket since it was made (its
    // receive queue was full); nullopt for a stream, or when not known.
    virtual std::optional<uint64_t> dropped_datagrams() const { return std::nullopt; }
    // Whether this side closes the transport (or has begun to): the end of
    // a stream is then the answer to our own close, not the peer's doing.
    virtual bool closed_here() const { return false; }
};

class SegmentedSender;
class CoalescedReceiver;

// A transport over a POSIX socket owned by the object. A datagram socket
// gets kDatagramBuffer bytes of kernel buffer each way; its batched sends
// hand runs of equal-length frames to the kernel as one message each
// (UDP_SEGMENT) where the kernel takes it, and its receives take runs of
// datagrams the kernel coalesced (UDP_GRO, turned on at the first receive)
// and cut them into their datagrams.
class SocketTransport final : public TunnelTransport {
public:
    // fd: a connected socket to own, or -1 to attach one later.
    static constexpr int kDatagramBuffer = 4 << 20;

    explicit SocketTransport(TransportKind kind, int fd = -1);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // Takes a connected socket once; throws PlatformError when one is held.
    void attach(int fd);
    // Shuts the socket down both ways; the descriptor stays until destruction.
    void shutdown();
    // This side is about to close (a protocol above may send its own close
    // notice first, which the peer may answer by closing): from now on the
    // end of the stream is taken as our own close (closed_here).
    void begin_close() { closed_here_.store(true); }
    bool closed_here() const override { return closed_here_.load(); }

    TransportKind kind() const override { return kind_; }
    int native_handle() const override { return fd_.load(); }
    void send(std::span<const uint8_t> frame) override;
    std::optional<size_t> receive(std::span<uint8_t> buffer) override;
    size_t send_batch(std::span<const std::span<const uint8_t>> frames,
                      const std::function<void(const std::exception&)>& failed) override;
    size_t receive_batch(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths) override;
    bool has_pending() const override;
    std::optional<uint64_t> dropped_datagrams() const override;

    // Batched sends the kernel took as one segmented message each, and
    // receives that held more than one datagram.
    uint64_t segmented_sends() const;
    uint64_t coalesced_receives() const;

private:
    // Waits until the socket takes more; throws when it does not in time.
    static void wait_for_room(int fd);
    void prepare(int fd);
    // The datagrams of the plain socket (no coalescing), one per buffer.
    size_t receive_each(int fd, std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths);

    const TransportKind kind_;
    std::atomic<int> fd_;
    std::mutex send_lock_;  // keeps frames of concurrent senders whole
    const std::unique_ptr<SegmentedSender> sender_;
    std::mutex receive_lock_;  // one receive at a time takes from the socket and the held datagrams
    bool coalescing_tried_ = false;
    std::unique_ptr<CoalescedReceiver> receiver_;  // set once coalescing is on
    std::atomic<bool> coalescing_{false};
    std::atomic<bool> closed_here_{false};
    // The socket reports its send errors, and has an error queue to read.
    std::atomic<bool> reports_send_errors_{false};
};

}  // namespace kovplatform
