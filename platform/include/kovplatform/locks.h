#pragma once
// A recursive lock (the owning thread may take it again) and a reader/writer
// lock, each with RAII guards.
#include <mutex>
#include <shared_mutex>

namespace kovplatform {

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

// Many readers or one writer. Not recursive.
//
// Readers are spread over striped locks, so readers on different threads
// touch different cache lines (the packet path takes this lock for every
// call); a writer takes every stripe. A thread keeps its stripe for its life,
// so unlock_shared must run on the thread that called lock_shared.
class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lock_shared() { stripes_[stripe_index()].mutex.lock_shared(); }
    bool try_lock_shared() { return stripes_[stripe_index()].mutex.try_lock_shared(); }
    void unlock_shared() { stripes_[stripe_index()].mutex.unlock_shared(); }
    void lock() {
        for (Stripe& stripe : stripes_)
            stripe.mutex.lock();
    }
    void unlock() {
        for (size_t i = kStripes; i-- > 0;)
            stripes_[i].mutex.unlock();
    }

private:
    static constexpr size_t kStripes = 16;
    struct alignas(64) Stripe {
        std::shared_mutex mutex;
    };
    static size_t stripe_index();

    Stripe stripes_[kStripes];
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
