#pragma once
// A recursive lock (the owning thread may take it again) and a reader/writer
// lock, each with RAII guards.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "kovplatform/thread_slot.h"

namespace kovplatform {

namespace detail {
// true when writers of a ReadWriteLock make every thread of the process
// execute a memory fence (set once, at start-up).
extern std::atomic<bool> g_writers_fence_readers;
}  // namespace detail

class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a RecursiveLock for its scope.
class RecursiveLockGuard {
public:
    explicit RecursiveLockGuard(RecursiveLock& lock) : lock_(lock) { lock_.lock(); }
    ~RecursiveLockGuard() { lock_.unlock(); }
    RecursiveLockGuard(const RecursiveLockGuard&) = delete;
    RecursiveLockGuard& operator=(const RecursiveLockGuard&) = delete;

private:
    RecursiveLock& lock_;
};

// Many readers or one writer, for data that is read on every packet and
// changed rarely.
//
// A reader marks itself in its own slot (one cache line per thread, see
// thread_slot.h) and checks that no writer is in: one store and one load of
// a line that only writers change, the same cost at any number of threads.
// The fence that orders the two is paid by the writer, which makes every
// running thread of the process execute one (membarrier); where the kernel
// does not offer that, the reader's store carries the fence itself.
// A writer shuts new readers out, then waits until every slot is empty, so
// it holds the lock only once no reader is inside.
// A thread may take the read side again while it holds it (even while a
// writer waits); the write side is not recursive, and a thread that holds
// the read side must not take the write side.
// Threads beyond kThreadSlots share one reader/writer mutex instead.
class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lock_shared() {
        size_t slot = thread_slot();
        if (slot >= kThreadSlots) [[unlikely]] {
            lock_shared_overflow();
            return;
        }
        std::atomic<uint32_t>& depth = slots_[slot].depth;
        uint32_t held = depth.load(std::memory_order_relaxed);
        if (held != 0) {
            depth.store(held + 1, std::memory_order_relaxed);  // already inside
            return;
        }
        enter(depth);
        if (writer_.load(std::memory_order_seq_cst) != 0) [[unlikely]]
            wait_for_writer(depth);
    }
    bool try_lock_shared();
    void unlock_shared() {
        size_t slot = thread_slot();
        if (slot >= kThreadSlots) [[unlikely]] {
            unlock_shared_overflow();
            return;
        }
        std::atomic<uint32_t>& depth = slots_[slot].depth;
        depth.store(depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }
    void lock();
    void unlock();

private:
    struct alignas(64) ReaderSlot {
        std::atomic<uint32_t> depth{0};
    };
    // Marks the slot taken, ordered before the reader's next load.
    static void enter(std::atomic<uint32_t>& depth) {
        if (detail::g_writers_fence_readers.load(std::memory_order_relaxed)) {
            depth.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            depth.store(1, std::memory_order_seq_cst);
        }
    }
    // Readers without a slot: they count their own nesting and give way to a
    // waiting writer, so a stream of them cannot starve it.
    void lock_shared_overflow();
    bool try_lock_shared_overflow();
    void unlock_shared_overflow();
    // Steps back out of the slot until the writer is done, then enters again.
    void wait_for_writer(std::atomic<uint32_t>& depth);

    ReaderSlot slots_[kThreadSlots];
    alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds or waits
    std::mutex writers_;                           // one writer at a time
    std::shared_mutex overflow_;                   // readers without a slot
};

// Holds a ReadWriteLock shared (reading) for its scope.
class ReadGuard {
public:
    explicit ReadGuard(ReadWriteLock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~ReadGuard() { lock_.unlock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    ReadWriteLock& lock_;
};

// Holds a ReadWriteLock exclusively (writing) for its scope.
class WriteGuard {
public:
    explicit WriteGuard(ReadWriteLock& lock) : lock_(lock) { lock_.lock(); }
    ~WriteGuard() { lock_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    ReadWriteLock& lock_;
};

}  // namespace kovplatform
