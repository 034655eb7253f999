#include "kovplatform/locks.h"

#include <chrono>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace kovplatform {
namespace {

// Registers the process for expedited membarrier once; true when writers
// can fence every running thread.
bool process_fence_ready() {
    static const bool ready =
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return ready;
}

// Every running thread of the process executes a full fence before this
// returns (threads not running pass one when they are scheduled).
void fence_every_thread() {
    if (process_fence_ready())
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

// Waits until the slot is empty: readers hold the lock for one packet call,
// so a few spins usually do; a reader that stays longer is polled with
// growing pauses.
void wait_until_empty(const std::atomic<uint32_t>& depth) {
    for (int round = 0; depth.load(std::memory_order_acquire) != 0; ++round) {
        if (round < 64)
            continue;
        if (round < 128)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(round < 256 ? 20 : 500));
    }
}

// How deep this thread holds each lock it reads without a slot.
struct OverflowHold {
    const void* lock;
    uint32_t depth;
};
thread_local std::vector<OverflowHold> t_overflow_holds;

uint32_t* overflow_depth(const void* lock) {
    for (OverflowHold& hold : t_overflow_holds)
        if (hold.lock == lock)
            return &hold.depth;
    return nullptr;
}

}  // namespace

namespace detail {
std::atomic<bool> g_writers_fence_readers{process_fence_ready()};
}  // namespace detail

void ReadWriteLock::wait_for_writer(std::atomic<uint32_t>& depth) {
    do {
        depth.store(0, std::memory_order_release);
        writer_.wait(1, std::memory_order_acquire);
        enter(depth);
    } while (writer_.load(std::memory_order_seq_cst) != 0);
}

void ReadWriteLock::lock_shared_overflow() {
    if (uint32_t* depth = overflow_depth(this)) {
        ++*depth;  // already inside
        return;
    }
    for (;;) {
        writer_.wait(1, std::memory_order_acquire);
        overflow_.lock_shared();
        if (writer_.load(std::memory_order_seq_cst) == 0)
            break;
        overflow_.unlock_shared();
    }
    t_overflow_holds.push_back({this, 1});
}

bool ReadWriteLock::try_lock_shared_overflow() {
    if (uint32_t* depth = overflow_depth(this)) {
        ++*depth;
        return true;
    }
    if (writer_.load(std::memory_order_seq_cst) != 0 || !overflow_.try_lock_shared())
        return false;
    if (writer_.load(std::memory_order_seq_cst) != 0) {
        overflow_.unlock_shared();
        return false;
    }
    t_overflow_holds.push_back({this, 1});
    return true;
}

void ReadWriteLock::unlock_shared_overflow() {
    for (size_t i = 0; i < t_overflow_holds.size(); ++i) {
        if (t_overflow_holds[i].lock != this)
            continue;
        if (--t_overflow_holds[i].depth == 0) {
            t_overflow_holds.erase(t_overflow_holds.begin() + static_cast<std::ptrdiff_t>(i));
            overflow_.unlock_shared();
        }
        return;
    }
}

bool ReadWriteLock::try_lock_shared() {
    size_t slot = thread_slot();
    if (slot >= kThreadSlots)
        return try_lock_shared_overflow();
    std::atomic<uint32_t>& depth = slots_[slot].depth;
    uint32_t held = depth.load(std::memory_order_relaxed);
    if (held != 0) {
        depth.store(held + 1, std::memory_order_relaxed);
        return true;
    }
    enter(depth);
    if (writer_.load(std::memory_order_seq_cst) == 0)
        return true;
    depth.store(0, std::memory_order_release);
    return false;
}

void ReadWriteLock::lock() {
    writers_.lock();
    writer_.store(1, std::memory_order_seq_cst);
    fence_every_thread();  // a reader's mark is seen, or the reader sees writer_
    for (ReaderSlot& slot : slots_)
        wait_until_empty(slot.depth);
    overflow_.lock();
}

void ReadWriteLock::unlock() {
    overflow_.unlock();
    writer_.store(0, std::memory_order_seq_cst);
    writer_.notify_all();
    writers_.unlock();
}

}  // namespace kovplatform
