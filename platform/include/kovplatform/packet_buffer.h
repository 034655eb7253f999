#pragma once
// Packet buffers of the VPN channel and lists of them.
//
// A PacketBuffer is a fixed block of bytes (its capacity) with a length. The
// buffers come from a PacketBufferPool, which allocates them in slabs and
// takes them back when their owning PacketBufferPtr lets go, so the packet
// path allocates nothing once the pool has grown to its working size.
// A PacketBufferList is an ordered list of owned buffers (append at the end,
// remove at the front); it keeps its storage when emptied, so a list reused
// for every batch does not allocate either.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kovplatform/thread_slot.h"

namespace kovplatform {

// Default capacity of a buffer: an outer frame of the largest packet the
// channel carries plus every header and trailer the tunnels add.
inline constexpr size_t kPacketBufferCapacity = 4096;
// Default bound on the buffers of one pool that may be out at once.
inline constexpr size_t kPacketBufferPoolLimit = 8192;

class PacketBufferPool;

// One cache line per buffer header, so buffers used on different threads
// never share one.
class alignas(64) PacketBuffer {
public:
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    size_t length() const { return length_; }
    // Throws PlatformError (invalid argument) when length exceeds the capacity.
    void set_length(size_t length) {
        if (length > capacity_) [[unlikely]]
            refuse_length(length);
        length_ = length;
    }
    // The bytes in use (data(), length()).
    std::span<uint8_t> bytes() { return {bytes_, length_}; }
    std::span<const uint8_t> bytes() const { return {bytes_, length_}; }
    // Copies bytes in and sets the length; throws PlatformError when they do
    // not fit (the buffer is then unchanged).
    void assign(std::span<const uint8_t> bytes);

private:
    friend class PacketBufferPool;
    friend class PacketBufferReturn;
    PacketBuffer() = default;
    [[noreturn]] void refuse_length(size_t length) const;
    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    PacketBufferPool* pool_ = nullptr;
    PacketBuffer* next_free_ = nullptr;
};

// Gives a buffer back to the pool it came from.
class PacketBufferReturn {
public:
    void operator()(PacketBuffer* buffer) const;  // defined below the pool
};

using PacketBufferPtr = std::unique_ptr<PacketBuffer, PacketBufferReturn>;

// Buffers of one capacity. Each thread keeps the buffers it gives back in a
// cache of its own and takes from there first, so a thread that acquires
// and releases its own buffers touches no shared cache line and no
// reference count; the caches trade buffers with a shared list in batches.
//
// The pool lives while its owner (the shared_ptr from create, held by the
// channel) does, and after that until its last buffer is back. Dropping
// the owner must not race with a release on another thread (the channel's
// packet threads end before the channel goes).
class PacketBufferPool {
public:
    static std::shared_ptr<PacketBufferPool> create(size_t buffer_capacity = kPacketBufferCapacity,
                                                    size_t max_buffers = kPacketBufferPoolLimit);
    PacketBufferPool(const PacketBufferPool&) = delete;
    PacketBufferPool& operator=(const PacketBufferPool&) = delete;

    // A buffer of length 0. Throws PlatformError (out of memory) when
    // max_buffers are allocated and none is free for this thread (buffers
    // cached by other threads count as allocated).
    PacketBufferPtr acquire() {
        const size_t slot = thread_slot();
        if (slot < kThreadSlots) [[likely]] {
            ThreadCache& cache = caches_[slot];
            if (PacketBuffer* buffer = cache.free) [[likely]]
                return take_cached(cache, buffer);
        }
        return acquire_slow(slot);
    }

    size_t buffer_capacity() const { return capacity_; }
    // Buffers out of the pool; exact while no other thread acquires or releases.
    size_t in_use() const;
    size_t allocated() const;

private:
    friend class PacketBufferReturn;
    struct Slab;
    struct alignas(64) ThreadCache {
        PacketBuffer* free = nullptr;
        size_t count = 0;
        // Written by the owning thread only; read by in_use().
        std::atomic<uint64_t> acquired{0};
        std::atomic<uint64_t> released{0};
    };

    // A thread's cache gives back down to kCacheLimit - kCacheBatch buffers
    // when it would hold more than kCacheLimit, and takes kCacheBatch at a
    // time from the shared list.
    static constexpr size_t kCacheBatch = 32;
    static constexpr size_t kCacheLimit = 128;

    PacketBufferPool(size_t buffer_capacity, size_t max_buffers);
    ~PacketBufferPool();
    // The cache's first buffer, out of the cache and counted.
    static PacketBufferPtr take_cached(ThreadCache& cache, PacketBuffer* buffer) {
        cache.free = buffer->next_free_;
        --cache.count;
        cache.acquired.store(cache.acquired.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        buffer->next_free_ = nullptr;
        buffer->length_ = 0;
        return PacketBufferPtr(buffer);
    }
    // The thread's cache is empty (refilled here), or the thread has none.
    PacketBufferPtr acquire_slow(size_t slot);
    // Into the thread's cache while it has room and the pool its owner;
    // otherwise release_slow.
    void release(PacketBuffer* buffer) {
        const size_t slot = thread_slot();
        if (slot < kThreadSlots && !orphaned_.load(std::memory_order_acquire)) [[likely]] {
            ThreadCache& cache = caches_[slot];
            if (cache.count < kCacheLimit) [[likely]] {
                buffer->next_free_ = cache.free;
                cache.free = buffer;
                ++cache.count;
                cache.released.store(cache.released.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
                return;
            }
        }
        release_slow(buffer, slot);
    }
    void release_slow(PacketBuffer* buffer, size_t slot);
    PacketBuffer* acquire_shared();
    void release_shared(PacketBuffer* buffer);
    // Moves up to count buffers from the shared list (grown when empty) into
    // the cache; false when there is none to take.
    bool refill(ThreadCache& cache);
    void spill(ThreadCache& cache);
    void grow_locked();
    void orphan();
    size_t in_use_locked() const;

    const size_t capacity_;
    const size_t max_buffers_;
    std::atomic<bool> orphaned_{false};  // the owner is gone; the last release frees the pool
    ThreadCache caches_[kThreadSlots];
    alignas(64) mutable std::mutex lock_;
    std::vector<std::unique_ptr<Slab>> slabs_;
    PacketBuffer* free_ = nullptr;
    size_t allocated_ = 0;
    // Buffers out through threads without a cache of their own.
    size_t shared_out_ = 0;
};

inline void PacketBufferReturn::operator()(PacketBuffer* buffer) const {
    if (buffer)
        buffer->pool_->release(buffer);
}

class PacketBufferList {
public:
    PacketBufferList() = default;
    PacketBufferList(PacketBufferList&&) = default;
    PacketBufferList& operator=(PacketBufferList&&) = default;

    // Takes the buffer; a null buffer is refused (PlatformError).
    void append(PacketBufferPtr buffer) {
        if (!buffer) [[unlikely]]
            refuse_null();
        if (count_ == ring_.size()) [[unlikely]]
            grow();
        ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(buffer);
        ++count_;
    }
    void add_at_begin(PacketBufferPtr buffer);
    // The first (last) buffer, or null when the list is empty.
    PacketBufferPtr remove_at_begin() {
        if (count_ == 0)
            return nullptr;
        PacketBufferPtr out = std::move(ring_[head_]);
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
        return out;
    }
    PacketBufferPtr remove_at_end();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The buffer at index (0 = front), not removed; null when out of range.
    PacketBuffer* at(size_t index) const {
        if (index >= count_)
            return nullptr;
        return ring_[(head_ + index) & (ring_.size() - 1)].get();
    }
    // Drops every buffer (they go back to their pools).
    void clear();

private:
    [[noreturn]] static void refuse_null();
    void grow();
    std::vector<PacketBufferPtr> ring_;  // size is a power of two (or 0)
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace kovplatform
