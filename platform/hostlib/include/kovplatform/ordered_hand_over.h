#pragma once
// Batches of one direction of the packet loop, handed on in the order they
// were read although several workers transform them at once.
//
// A ring of slots, each with the storage of one batch. A worker, holding
// its direction's read lock, takes the free slot (free_batch), reads into
// it and, when it read something, takes its turn (take: the slot's ticket,
// given out in reading order). After the transform it marks the slot done
// (finish). Whoever finishes the batch whose turn it is hands it on, and
// every later batch that is done as well, one after another: one hand-on
// at a time, the others leave their done slot to it and go back to reading.
// No worker waits for another's transform; only a reader that finds every
// slot taken waits until the one at the head has been handed on.
//
// The sending flag and the next ticket to hand on live under one mutex:
// a finisher that finds a hand-on running leaves its slot, and the one
// running looks again under that mutex before it stops, so a slot done
// meanwhile is never left behind.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kovplatform {

template <typename Batch>
class OrderedHandOver {
public:
    // slots >= 1: how many batches may be between their read and their
    // hand-on at once.
    explicit OrderedHandOver(size_t slots) : slots_(slots == 0 ? 1 : slots) {}
    OrderedHandOver(const OrderedHandOver&) = delete;
    OrderedHandOver& operator=(const OrderedHandOver&) = delete;

    // Under the direction's read lock: the storage of the next batch, once
    // a slot is free. It stays the reader's until take(), or until the lock
    // is let go without a take() (the slot stays free).
    Batch& free_batch() {
        std::unique_lock lock(mutex_);
        if (taken_ - next_ >= slots_.size()) {
            ++waiting_;
            freed_.wait(lock, [this] { return taken_ - next_ < slots_.size(); });
            --waiting_;
        }
        return slots_[taken_ % slots_.size()].batch;
    }

    // Under the same read lock: the batch read into free_batch() takes its
    // turn. Its ticket, for finish().
    uint64_t take() {
        std::lock_guard lock(mutex_);
        return taken_++;
    }

    // The batch of the ticket is ready to go. When its turn has come and no
    // one is handing on, hand_on(batch) is called here for it and for every
    // later batch already done, in ticket order, outside the mutex;
    // hand_on must not throw, and leaves the batch ready for reuse.
    template <typename HandOn>
    void finish(uint64_t ticket, HandOn&& hand_on) {
        std::unique_lock lock(mutex_);
        slots_[ticket % slots_.size()].done = true;
        if (sending_)
            return;
        sending_ = true;
        for (Slot* head = &slots_[next_ % slots_.size()]; head->done; head = &slots_[next_ % slots_.size()]) {
            lock.unlock();
            hand_on(head->batch);
            lock.lock();
            head->done = false;
            ++next_;
            if (waiting_ != 0)
                freed_.notify_all();
        }
        sending_ = false;
    }

    size_t slots() const { return slots_.size(); }

private:
    struct Slot {
        Batch batch;
        bool done = false;
    };

    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Slot> slots_;
    uint64_t taken_ = 0;  // tickets given out
    uint64_t next_ = 0;   // the ticket whose turn it is
    bool sending_ = false;
    size_t waiting_ = 0;  // readers waiting for a free slot
};

}  // namespace kovplatform
