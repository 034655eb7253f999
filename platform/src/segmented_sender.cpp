/*
 * Works through a list of frames in rounds: send() plans messages from the first unfinished frame,
 * points them at the caller's bytes without copying, hands them to the kernel and advances by what
 * it took. A failed call concerns the first message of the round, whose frames are then retried
 * singly, dropped or waited for before a new plan is made. What refusals teach is kept in atomics
 * shared by concurrent senders, so it carries over from call to call.
 */
#include "segmented_sender.h"

#include "kovplatform/platform_error.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kovplatform {
namespace {

constexpr size_t kSendControlBytes = CMSG_SPACE(sizeof(uint16_t));

// The control buffer goes on the header before CMSG_FIRSTHDR, which returns null when the control
// length has no room for a cmsghdr. Narrowing to 16 bits loses nothing: a run holds at least two
// segments within kMaxRunBytes, so segment is at most 32500.
void attach_segment_size(msghdr& header, uint8_t* control, size_t segment) {
    std::memset(control, 0, kSendControlBytes);
    header.msg_control = control;
    header.msg_controllen = kSendControlBytes;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

}  // namespace

// The first answer is kept for the whole object, so sockets used later are not probed. send()
// calls this only for that effect, as plan() reads state_ itself.
bool SegmentedSender::segmenting(int fd) {
    int state = state_.load(std::memory_order_relaxed);
    if (state == kUnprobed) {
        // A kernel without UDP segmentation (or a socket that is not UDP)
        // does not know the option.
        int size = 0;
        socklen_t length = sizeof size;
        state = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0 ? kOn : kOff;
        state_.store(state, std::memory_order_relaxed);
    }
    return state == kOn;
}

// Needs from to be inside frames. Only the last piece the kernel cuts can be short, and an empty
// frame would add no bytes and so yield no datagram: it goes alone.
size_t SegmentedSender::run_length(std::span<const std::span<const uint8_t>> frames, size_t from,
                                   size_t vectors_left) const {
    const size_t segment = frames[from].size();
    if (segment == 0 || segment >= refused_from_.load(std::memory_order_relaxed))
        return 1;
    // Frames of 1200 bytes give 65000 / 1200 = 54, below the 64 segments allowed. Above 65000
    // bytes the limit is 0, and the frame still counts as 1.
    const size_t limit = std::min({kMaxSegments, vectors_left, kMaxRunBytes / segment, frames.size() - from});
    size_t count = 1;
    while (count < limit && frames[from + count].size() == segment)
        ++count;
    // A shorter frame may end the run.
    if (count < limit && frames[from + count].size() != 0 && frames[from + count].size() < segment)
        ++count;
    return count;
}

size_t SegmentedSender::plan(std::span<const std::span<const uint8_t>> frames, size_t from, size_t plain_until,
                             Message* plan) const {
    const bool runs = state_.load(std::memory_order_relaxed) == kOn;
    size_t messages = 0;
    size_t vectors = 0;
    // Each message takes at least one frame, so the loop ends; run_length() gets the vectors left,
    // so a plan stays within kMaxVectors.
    for (size_t i = from; i < frames.size() && messages < kMaxMessages && vectors < kMaxVectors;) {
        Message& message = plan[messages++];
        message.first = i;
        message.count = runs && i >= plain_until ? run_length(frames, i, kMaxVectors - vectors) : 1;
        message.segment = frames[i].size();
        vectors += message.count;
        i += message.count;
    }
    return messages;
}

bool SegmentedSender::refused(int error, size_t segment) {
    switch (error) {
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        state_.store(kOff, std::memory_order_relaxed);  // the kernel does not have it
        return true;
    case EINVAL:
    case EMSGSIZE: {
        // Too large for the path (or not allowed on it): smaller runs may pass.
        size_t current = refused_from_.load(std::memory_order_relaxed);
        // The limit only goes down: a failed exchange reloads current, and the loop stops once
        // another sender has set an equal or smaller one.
        while (segment < current && !refused_from_.compare_exchange_weak(current, segment)) {
        }
        [[fallthrough]];
    }
    case EIO:
        // fetch_add returns the count before this refusal, so the eighth in a row turns runs off.
        if (refusals_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kMaxRefusalsInARow)
            state_.store(kOff, std::memory_order_relaxed);
        return true;
    default:
        return false;
    }
}

size_t SegmentedSender::send(int fd, std::span<const std::span<const uint8_t>> frames, const Failed& failed,
                             WaitForRoom wait_for_room) {
    segmenting(fd);
    Message planned[kMaxMessages];
    mmsghdr messages[kMaxMessages];
    iovec vectors[kMaxVectors];
    uint8_t controls[kMaxMessages][kSendControlBytes];
    size_t done = 0;
    size_t sent = 0;
    size_t plain_until = 0;  // a refused run goes again frame by frame
    while (done < frames.size()) {
        const size_t count = plan(frames, done, plain_until, planned);
        size_t vector = 0;
        for (size_t m = 0; m < count; ++m) {
            const Message& message = planned[m];
            // The arrays serve every round: without the reset a single frame could keep the
            // segment size of an earlier run.
            messages[m] = {};
            messages[m].msg_hdr.msg_iov = &vectors[vector];
            messages[m].msg_hdr.msg_iovlen = message.count;
            for (size_t f = 0; f < message.count; ++f) {
                std::span<const uint8_t> frame = frames[message.first + f];
                vectors[vector++] = {const_cast<uint8_t*>(frame.data()), frame.size()};
            }
            if (message.count > 1)
                attach_segment_size(messages[m].msg_hdr, controls[m], message.segment);
        }
        // When a later message fails, the call returns the number sent before it; the next round
        // starts with that message and gets its error.
        int n = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            for (int m = 0; m < n; ++m) {
                done += planned[m].count;
                sent += planned[m].count;
                if (planned[m].count > 1) {
                    segmented_sends_.fetch_add(1, std::memory_order_relaxed);
                    refusals_in_a_row_.store(0, std::memory_order_relaxed);
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = errno;
        if (n < 0 && planned[0].count > 1 && refused(error, planned[0].segment)) {
            // A run of 5 refused at frame 10 sets this to 15: frames 10 to 14 go singly, and runs
            // may start again at 15.
            plain_until = done + planned[0].count;
            continue;
        }
        if (n < 0 && error == ENOBUFS) {
            // The outer link's queue dropped the message (a run as all its
            // frames): not sent, and not worth a line each under a flood.
            done += planned[0].count;
            continue;
        }
        try {
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                wait_for_room(fd);
                continue;
            }
            errno = error;
            throw_errno("send on transport");
        } catch (const PlatformError& failure) {
            // The first frame of the call failed: it is dropped, the rest go on.
            if (failed)
                failed(failure);
            // Also reached when wait_for_room throws. Only one frame is given up even if a run
            // failed; its other frames are planned again.
            ++done;
        }
    }
    return sent;
}

}  // namespace kovplatform
