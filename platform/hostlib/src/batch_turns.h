#pragma once
// Keeps the order of batches that several workers transform at once: a
// worker takes a ticket when it reads a batch (under the lock that makes
// the reads one after another), transforms the batch while the others do
// theirs, and hands it on (sends or writes it) only in its ticket's turn.
// So batches leave in the order they were read, whatever their transforms
// took. Every ticket taken is passed by its Turn, also when the worker
// fails or leaves, so no worker waits for one that is gone.
#include <atomic>
#include <cstdint>

namespace kovplatform::detail {

class BatchTurns {
public:
    // The next ticket; called under the workers' read lock.
    uint64_t take() { return next_++; }

    // One ticket's turn: wait() blocks until every earlier ticket has been
    // passed; the destructor waits for the turn too, then passes it.
    class Turn {
    public:
        Turn(BatchTurns& turns, uint64_t ticket) : turns_(turns), ticket_(ticket) {}
        ~Turn() {
            wait();
            turns_.current_.store(ticket_ + 1, std::memory_order_release);
            turns_.current_.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        void wait() const {
            for (uint64_t now = turns_.current_.load(std::memory_order_acquire); now != ticket_;
                 now = turns_.current_.load(std::memory_order_acquire))
                turns_.current_.wait(now, std::memory_order_acquire);
        }

    private:
        BatchTurns& turns_;
        const uint64_t ticket_;
    };

private:
    uint64_t next_ = 0;  // guarded by the workers' read lock
    std::atomic<uint64_t> current_{0};
};

}  // namespace kovplatform::detail
