/*
 * Reads coalesced UDP receives in batches and gives them out one datagram at a time. receive()
 * first reports an earlier failure, then empties the runs left in runs_, and only then has
 * read_socket refill the scratch slots, where take_message checks each message and cuts it into a
 * run. Failures met on the way are stored, so datagrams already copied still reach the caller
 * before the error is thrown.
 */
#include "coalesced_receiver.h"

#include "kovplatform/platform_error.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kovplatform {
namespace {

constexpr size_t kReceiveControlBytes = CMSG_SPACE(sizeof(int));

// The segment size the kernel gave with a receive: nullopt when it gave
// none (one datagram); a negative or malformed one is refused.
std::optional<size_t> segment_size_of(const msghdr& header, std::string& refusal) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header),
                                                                        const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO)
            continue;
        // Checked before the copy below, which would otherwise read past a short control message.
        if (c->cmsg_len < CMSG_LEN(sizeof(int))) {
            refusal = "segment size control message of " + std::to_string(c->cmsg_len) + " bytes is too short";
            return std::nullopt;
        }
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size < 0) {
            refusal = "coalesced datagram with segment size " + std::to_string(size);
            return std::nullopt;
        }
        return static_cast<size_t>(size);
    }
    // No segment size and no refusal text: the message is a single datagram. The caller tells this
    // from an error by the empty refusal.
    return std::nullopt;
}

}  // namespace

bool CoalescedReceiver::enable(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// 16 slots of 65536 bytes make 1 MiB of scratch, allocated once and reused by every read.
CoalescedReceiver::CoalescedReceiver() : scratch_(kSlots * kSlotBytes), controls_(kSlots * kReceiveControlBytes) {}

size_t CoalescedReceiver::receive(int fd, std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths) {
    // What went wrong earlier is told first, before anything more is handed out.
    if (!refusals_.empty()) {
        // Copied into the exception before the entry is erased. One refusal is thrown per call, so
        // several bad messages take several calls to report.
        PlatformError refusal(kErrorInvalidArg, refusals_.front());
        refusals_.erase(refusals_.begin());
        update_pending();
        throw refusal;
    }
    if (refused_errno_ != 0) {
        // throw_errno reports from errno, so the stored code is put back there; the exchange
        // clears it, and it is thrown once.
        errno = std::exchange(refused_errno_, 0);
        update_pending();
        throw_errno("receive on transport");
    }
    const size_t want = std::min(buffers.size(), lengths.size());
    size_t count = hand_out(buffers, lengths, 0);
    // The socket is read only when every run is used up, since a read refills the same scratch
    // slots and restarts runs_ from 0. A stored failure also ends the loop.
    while (count < want && next_ == end_ && refusals_.empty() && refused_errno_ == 0 && read_socket(fd))
        count = hand_out(buffers, lengths, count);
    update_pending();
    if (count == 0 && (!refusals_.empty() || refused_errno_ != 0))
        return receive(fd, buffers, lengths);  // nothing else to give: the failure now
    // The repeated call above throws at its first checks, so it goes one level deep. A count of 0
    // here means nothing was waiting.
    return count;
}

size_t CoalescedReceiver::hand_out(std::span<const std::span<uint8_t>> buffers, std::span<size_t> lengths,
                                   size_t from) {
    const size_t want = std::min(buffers.size(), lengths.size());
    size_t count = from;
    while (count < want && next_ < end_) {
        DatagramRun& run = runs_[next_];
        std::span<const uint8_t> datagram = run.take();
        std::span<uint8_t> buffer = buffers[count];
        // One longer than its buffer is only marked by its length: the
        // caller drops it.
        if (datagram.size() <= buffer.size() && !datagram.empty())
            std::memcpy(buffer.data(), datagram.data(), datagram.size());
        lengths[count++] = datagram.size();
        if (run.empty())
            ++next_;
    }
    return count;
}

bool CoalescedReceiver::read_socket(int fd) {
    for (size_t i = 0; i < kSlots; ++i) {
        // The headers are rebuilt for each read because the kernel overwrites the control length
        // and flags in them.
        vectors_[i] = {scratch_.data() + i * kSlotBytes, kSlotBytes};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_control = controls_.data() + i * kReceiveControlBytes;
        messages_[i].msg_hdr.msg_controllen = kReceiveControlBytes;
    }
    for (;;) {
        int n = ::recvmmsg(fd, messages_, kSlots, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // An empty socket is no failure; any other error is kept for receive() to throw.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                refused_errno_ = errno;
            return false;
        }
        next_ = 0;
        end_ = 0;
        for (int i = 0; i < n; ++i)
            take_message(messages_[i], static_cast<size_t>(i));
        return n > 0;
    }
}

void CoalescedReceiver::take_message(const mmsghdr& message, size_t slot) {
    const size_t length = message.msg_len;
    if (message.msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        // With the control data cut, the segment size may be lost, and the datagram boundaries
        // with it; the whole message is refused.
        refusals_.push_back("received datagram of " + std::to_string(length) + " bytes was cut short");
        return;
    }
    std::string refusal;
    std::optional<size_t> segment = segment_size_of(message.msg_hdr, refusal);
    std::optional<DatagramRun> run;
    if (refusal.empty())
        run = DatagramRun::cut(std::span<const uint8_t>(scratch_.data() + slot * kSlotBytes, length), segment, refusal);
    if (!run) {
        refusals_.push_back(refusal);
        return;
    }
    // Counts real coalescing only: 3000 bytes with segment size 1200 count, 1200 bytes with
    // segment size 1200 do not.
    if (segment && *segment < length)
        coalesced_.fetch_add(1, std::memory_order_relaxed);
    // Good runs are packed from index 0, so after a refused message a run's index is lower than
    // its scratch slot.
    runs_[end_++] = *run;
}

}  // namespace kovplatform
