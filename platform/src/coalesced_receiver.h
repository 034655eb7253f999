#pragma once
// The receive side of a UDP socket with UDP_GRO on: each receive lands in a
// scratch slot large enough for a whole coalesced run and is cut into its
// datagrams, which are copied into the caller's buffers in order. Datagrams
// beyond the caller's buffers stay here and are handed out first by the next
// receive, before the socket is read again. Not thread-safe: the transport
// serialises its receives.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kovplatform/datagram_run.h"

namespace kovplatform {

class CoalescedReceiver {
public:
    // Turns UDP_GRO on for the socket; false when the kernel does not have it.
    static bool enable(int fd);

    CoalescedReceiver();

    // As TunnelTransport::receive_batch: what waits here first, then what
    // the socket holds (without waiting). A malformed run, or a failure of
    // the socket after datagrams were handed out, is thrown (PlatformError)
    // by the call that has nothing else to give.
    size_t receive(int fd, std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths);
    // Datagrams (or a refusal to report) wait here.
    bool has_pending() const { return pending_.load(std::memory_order_relaxed); }
    // Receives that held more than one datagram.
    uint64_t coalesced_receives() const { return coalesced_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kSlots = 16;
    static constexpr size_t kSlotBytes = 65536;  // the largest UDP payload fits

    // Moves waiting datagrams into buffers from index `from`; the new count.
    size_t hand_out(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths, size_t from);
    // One recvmmsg into the slots; false when nothing was waiting.
    bool read_socket(int fd);
    void take_message(const mmsghdr& message, size_t slot);
    void update_pending() { pending_.store(next_ < end_ || !refusals_.empty(), std::memory_order_relaxed); }

    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> controls_;
    mmsghdr messages_[kSlots];
    iovec vectors_[kSlots];
    DatagramRun runs_[kSlots];
    size_t next_ = 0;  // runs_[next_, end_) still hold datagrams
    size_t end_ = 0;
    std::vector<std::string> refusals_;  // reported one a call, oldest first
    int refused_errno_ = 0;              // a socket failure to report, 0: none
    std::atomic<bool> pending_{false};
    std::atomic<uint64_t> coalesced_{0};
};

}  // namespace kovplatform
