#pragma once
// The service's request lock: recursive, and able to leave every level the
// calling thread holds for a wait and take them all back afterwards, so that
// a wait "outside the lock" really frees it for other threads.
#include <atomic>
#include <mutex>
#include <thread>

class CKovRequestLock {
public:
    CKovRequestLock() = default;
    CKovRequestLock(const CKovRequestLock&) = delete;
    CKovRequestLock& operator=(const CKovRequestLock&) = delete;

    void lock() {
        if (owned_by_caller()) {
            ++depth_;
            return;
        }
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        depth_ = 1;
    }

    void unlock() {
        if (--depth_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            mutex_.unlock();
        }
    }

    bool owned_by_caller() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Leaves every level the caller holds; returns how many (0 when the
    // caller did not hold it).
    int release_all() {
        if (!owned_by_caller())
            return 0;
        int depth = depth_;
        depth_ = 0;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
        return depth;
    }

    // Takes the lock back with the depth release_all returned.
    void reacquire(int depth) {
        if (depth <= 0)
            return;
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        depth_ = depth;
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // touched only by the owner
};

// Holds the request lock for its scope.
class CKovRequestLockGuard {
public:
    explicit CKovRequestLockGuard(CKovRequestLock& lock) : lock_(lock) { lock_.lock(); }
    ~CKovRequestLockGuard() { lock_.unlock(); }
    CKovRequestLockGuard(const CKovRequestLockGuard&) = delete;
    CKovRequestLockGuard& operator=(const CKovRequestLockGuard&) = delete;

private:
    CKovRequestLock& lock_;
};

// Leaves the request lock for its scope (when the caller holds it) and takes
// it back at the end.
class CKovRequestLockRelease {
public:
    explicit CKovRequestLockRelease(CKovRequestLock& lock) : lock_(lock), depth_(lock.release_all()) {}
    ~CKovRequestLockRelease() { lock_.reacquire(depth_); }
    CKovRequestLockRelease(const CKovRequestLockRelease&) = delete;
    CKovRequestLockRelease& operator=(const CKovRequestLockRelease&) = delete;

private:
    CKovRequestLock& lock_;
    int depth_;
};
