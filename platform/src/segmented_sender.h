#pragma once
// The send side of a datagram transport: frames go to the kernel many per
// system call (sendmmsg), and each run of frames of one length (the last
// of a run may be shorter) goes as one message that the kernel cuts into
// its datagrams (UDP_SEGMENT). Order is kept exactly. Whether the kernel
// segments is found out at run time: a run it refuses goes again frame by
// frame; a refusal that says the feature is missing, or many in a row,
// turns segmentation off for good. Safe for concurrent senders.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>

namespace kovplatform {

class SegmentedSender {
public:
    using Failed = std::function<void(const std::exception&)>;
    // Waits until the socket takes more; throws PlatformError when it does not in time.
    using WaitForRoom = void (*)(int fd);

    // Sends the frames in order; a frame that cannot be sent is reported to
    // failed and skipped, and one the outer link's queue drops (ENOBUFS, on
    // a socket that asked for its send errors) is skipped quietly. Returns
    // how many were sent.
    size_t send(int fd, std::span<const std::span<const uint8_t>> frames, const Failed& failed,
                WaitForRoom wait_for_room);
    // Runs the kernel took as one message each.
    uint64_t segmented_sends() const { return segmented_sends_.load(std::memory_order_relaxed); }

    // Most datagrams in one message, and most bytes of one (headers aside).
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxRunBytes = 65000;

private:
    // A message of the plan: frames [first, first + count); count > 1 is a
    // run sent with its segment size.
    struct Message {
        size_t first = 0;
        size_t count = 1;
        size_t segment = 0;
    };
    static constexpr size_t kMaxMessages = 64;
    static constexpr size_t kMaxVectors = 256;
    // Refused runs in a row after which segmentation stays off.
    static constexpr int kMaxRefusalsInARow = 8;

    bool segmenting(int fd);
    // The messages for frames from `from`; frames before plain_until go
    // one by one. Returns how many were planned.
    size_t plan(std::span<const std::span<const uint8_t>> frames, size_t from, size_t plain_until,
                Message* plan) const;
    // The length of the run that starts at `from` (1: no run).
    size_t run_length(std::span<const std::span<const uint8_t>> frames, size_t from, size_t vectors_left) const;
    // A run the kernel refused with this errno: true when the run is to go
    // frame by frame (a refusal), false for any other failure.
    bool refused(int error, size_t segment);

    enum : int { kUnprobed, kOn, kOff };
    std::atomic<int> state_{kUnprobed};
    // Runs of this segment size or more were refused (too large for the path).
    std::atomic<size_t> refused_from_{SIZE_MAX};
    std::atomic<int> refusals_in_a_row_{0};
    std::atomic<uint64_t> segmented_sends_{0};
};

}  // namespace kovplatform
