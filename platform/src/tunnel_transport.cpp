/*
 * Moves frames between the tunnel and a socket, one at a time or in batches, for both stream and
 * datagram transports. The base class builds batches out of single sends and receives;
 * SocketTransport turns this round for datagram receives, where the single call is a batch of one,
 * so that one path keeps the order. Socket calls don't block: a full send buffer is waited out in
 * wait_for_room, and an empty receive returns at once. The descriptor is atomic, set once by the
 * constructor or attach and closed by the destructor, while send_lock_ and receive_lock_ guard
 * stream sends and batched receives.
 */
#include "kovplatform/tunnel_transport.h"

#include "kovplatform/platform_error.h"

#include "coalesced_receiver.h"
#include "segmented_sender.h"
#include "socket_buffers.h"
#include "socket_errors.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovplatform {
namespace {

// Time a blocked send waits for room before giving up.
constexpr int kSendRoomTimeoutMs = 5000;
// Most datagrams handed to the kernel in one call.
constexpr size_t kMaxBatch = 64;

}  // namespace

size_t TunnelTransport::send_batch(std::span<const std::span<const uint8_t>> frames,
                                   const std::function<void(const std::exception&)>& failed) {
    size_t sent = 0;
    for (std::span<const uint8_t> frame : frames) {
        // Each frame fails alone: the error goes to failed when there is one, and the frames after
        // it are still tried.
        try {
            send(frame);
            ++sent;
        } catch (const std::exception& error) {
            if (failed)
                failed(error);
        }
    }
    return sent;
}

size_t TunnelTransport::receive_batch(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths) {
    if (kind() != TransportKind::Datagram)
        throw PlatformError(kErrorInvalidArg, "batched receive on a stream transport");
    size_t count = 0;
    for (; count < buffers.size() && count < lengths.size(); ++count) {
        std::optional<size_t> length;
        try {
            length = receive(buffers[count]);
        } catch (const PlatformError& error) {
            if (error.code() != kErrorMoreData)
                throw;
            // A length above the buffer's size is how a batch marks a cut datagram. The real
            // length is not known here, so a 1500-byte buffer reports 1501.
            length = buffers[count].size() + 1;  // did not fit
        }
        // No value means nothing is waiting. An empty datagram has the value 0 and takes up an
        // entry.
        if (!length)
            break;
        lengths[count] = *length;
    }
    return count;
}

SocketTransport::SocketTransport(TransportKind kind, int fd)
    : kind_(kind), fd_(fd), sender_(std::make_unique<SegmentedSender>()) {
    if (fd >= 0)
        prepare(fd);
}

// A tunnel's datagram socket carries a whole interface's traffic: the
// default buffers overflow under a burst. Its sends report what the outer
// link's queue drops, so that a dropped datagram is not counted as sent.
void SocketTransport::prepare(int fd) {
    if (kind_ != TransportKind::Datagram)
        return;
    size_socket_buffers(fd, kDatagramBuffer);
    // Stored with release for the acquire load in receive_batch, which decides by it whether to
    // read the error queue.
    reports_send_errors_.store(report_send_errors(fd), std::memory_order_release);
}

SocketTransport::~SocketTransport() {
    int fd = fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void SocketTransport::attach(int fd) {
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "attach of an invalid socket");
    int expected = -1;
    // Of two attach calls at once, one wins. When this throws, the descriptor still belongs to the
    // caller; after success the destructor closes it.
    if (!fd_.compare_exchange_strong(expected, fd))
        throw PlatformError(kErrorInvalidArg, "transport already has a socket");
    prepare(fd);
}

void SocketTransport::shutdown() {
    begin_close();
    int fd = fd_.load();
    // The descriptor stays open until the destructor, so a thread still inside send or receive
    // can't meet its number reused for another file.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketTransport::send(std::span<const uint8_t> frame) {
    int fd = fd_.load();
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "transport is not connected");
    // A stream frame may need several sends, and the lock keeps the bytes of two frames from
    // mixing.
    std::lock_guard guard(send_lock_);
    size_t done = 0;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. If a stream
        // takes 600 of 1000 bytes, done is 600 and the next round offers the other 400.
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Waits with send_lock_ held, so other single sends queue behind this one.
                wait_for_room(fd);
                continue;
            }
            throw_errno("send on transport");
        }
        done += static_cast<size_t>(n);
        if (kind_ == TransportKind::Datagram)
            break;  // a datagram goes whole or not at all
    } while (done < frame.size());
}

std::optional<size_t> SocketTransport::receive(std::span<uint8_t> buffer) {
    int fd = fd_.load();
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "transport is not connected");
    if (kind_ == TransportKind::Datagram) {
        // The batched path, so that held and coalesced datagrams come in order.
        const std::span<uint8_t> buffers[] = {buffer};
        size_t length = 0;
        if (receive_batch(buffers, std::span(&length, 1)) == 0)
            return std::nullopt;
        if (length > buffer.size())
            throw PlatformError(kErrorMoreData,
                                "datagram of " + std::to_string(length) + " bytes is longer than the buffer");
        return length;
    }
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // On a stream, 0 means the peer has ended its side, while an empty optional means no data
        // yet.
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        throw_errno("receive on transport");
    }
}

}  // namespace kovplatform

namespace kovplatform {

void SocketTransport::wait_for_room(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, kSendRoomTimeoutMs);
    if (rc == 0)
        throw PlatformError(kErrorFail, "transport send timed out");
    // An interrupted poll returns as if there were room: the caller's next send finds out, and a
    // new wait gets the full time again.
    if (rc < 0 && errno != EINTR)
        throw_errno("poll transport");
}

size_t SocketTransport::send_batch(std::span<const std::span<const uint8_t>> frames,
                                   const std::function<void(const std::exception&)>& failed) {
    if (kind_ != TransportKind::Datagram)
        return TunnelTransport::send_batch(frames, failed);
    int fd = fd_.load();
    if (fd < 0) {
        PlatformError error(kErrorInvalidArg, "transport is not connected");
        // Reported once for each frame, as if each had been tried, so failures still add up to the
        // batch.
        if (failed)
            for (size_t i = 0; i < frames.size(); ++i)
                failed(error);
        return 0;
    }
    // Datagrams go out whole each: concurrent senders need no lock.
    return sender_->send(fd, frames, failed, &SocketTransport::wait_for_room);
}

size_t SocketTransport::receive_batch(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths) {
    if (kind_ != TransportKind::Datagram)
        throw PlatformError(kErrorInvalidArg, "batched receive on a stream transport");
    int fd = fd_.load();
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "transport is not connected");
    std::lock_guard guard(receive_lock_);
    // Tried once, at the first receive, when a socket is sure to be attached. If it can't be
    // enabled, receiver_ stays null and receive_each does the work.
    if (!coalescing_tried_) {
        coalescing_tried_ = true;
        if (CoalescedReceiver::enable(fd)) {
            receiver_ = std::make_unique<CoalescedReceiver>();
            // Set after receiver_ is, with release: has_pending and coalesced_receives don't take
            // receive_lock_ and touch receiver_ just when they see this flag.
            coalescing_.store(true, std::memory_order_release);
        }
    }
    // Reported errors wait on the error queue, which keeps the socket
    // polling as ready until read: it is read whenever the socket has
    // nothing else to give.
    if (!reports_send_errors_.load(std::memory_order_acquire))
        return receiver_ ? receiver_->receive(fd, buffers, lengths) : receive_each(fd, buffers, lengths);
    size_t count = 0;
    try {
        count = receiver_ ? receiver_->receive(fd, buffers, lengths) : receive_each(fd, buffers, lengths);
    } catch (const PlatformError&) {
        // The failure may itself come from a reported send error, so the queue is emptied before
        // the caller polls again.
        drain_error_queue(fd);
        throw;
    }
    if (count == 0)
        drain_error_queue(fd);
    return count;
}

size_t SocketTransport::receive_each(int fd, std::span<const std::span<uint8_t>> buffers,
                                     std::span<size_t> lengths) {
    // The arrays on the stack hold kMaxBatch entries, so 100 buffers with 80 lengths give at most
    // 64 datagrams in one call.
    const size_t count = std::min({kMaxBatch, buffers.size(), lengths.size()});
    if (count == 0)
        return 0;
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        // MSG_TRUNC: each length is the datagram's real one.
        int n = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n >= 0) {
            for (int i = 0; i < n; ++i) {
                size_t length = messages[i].msg_len;
                // Covers a cut datagram whose reported length is no larger than the buffer: with a
                // 1400-byte buffer, 1400 becomes 1401, and the caller still sees that it did not
                // fit.
                if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) && length <= buffers[i].size())
                    length = buffers[i].size() + 1;
                lengths[i] = length;
            }
            return static_cast<size_t>(n);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw_errno("receive on transport");
    }
}

bool SocketTransport::has_pending() const {
    // Datagrams already taken out of the socket don't make it poll as readable, so they have to be
    // asked for here.
    return coalescing_.load(std::memory_order_acquire) && receiver_->has_pending();
}

std::optional<uint64_t> SocketTransport::dropped_datagrams() const {
    const int fd = fd_.load();
    if (kind_ != TransportKind::Datagram || fd < 0)
        return std::nullopt;
    return socket_drops(fd);
}

uint64_t SocketTransport::segmented_sends() const {
    return sender_->segmented_sends();
}

uint64_t SocketTransport::coalesced_receives() const {
    return coalescing_.load(std::memory_order_acquire) ? receiver_->coalesced_receives() : 0;
}

}  // namespace kovplatform
