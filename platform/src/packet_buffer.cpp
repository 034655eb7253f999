/*
 * Hands out fixed-size packet buffers from slabs and keeps lists of them in a ring. Buffers move
 * between a free list under lock_ and per-slot thread caches, in batches, so that the lock is not
 * needed for each packet; callers without a slot use the free list directly. Counters of buffers
 * taken and given back tell how many are out. The pool deletes itself once its owner has let go
 * and no buffer is out, so a buffer may outlive the last shared pointer.
 */
#include "kovplatform/packet_buffer.h"

#include "kovplatform/platform_error.h"

#include <algorithm>
#include <cstring>

namespace kovplatform {
namespace {

constexpr size_t kBuffersPerSlab = 64;

}  // namespace

void PacketBuffer::refuse_length(size_t length) const {
    throw PlatformError(kErrorInvalidArg, "packet length " + std::to_string(length) +
                                              " exceeds buffer capacity " +
                                              std::to_string(capacity_));
}

void PacketBuffer::assign(std::span<const uint8_t> bytes) {
    // Checked before anything is copied, so a refused packet leaves the buffer as it was.
    if (bytes.size() > capacity_)
        throw PlatformError(kErrorInvalidArg, "packet of " + std::to_string(bytes.size()) +
                                                  " bytes does not fit a buffer of " +
                                                  std::to_string(capacity_));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty())
        std::memcpy(bytes_, bytes.data(), bytes.size());
    length_ = bytes.size();
}

// One block of packet bytes and the buffer objects that point into it. Slabs stay until the pool
// is destroyed, so the addresses of buffers never change.
struct PacketBufferPool::Slab {
    std::unique_ptr<uint8_t[]> bytes;
    std::unique_ptr<PacketBuffer[]> buffers;
};

PacketBufferPool::PacketBufferPool(size_t buffer_capacity, size_t max_buffers)
    : capacity_(buffer_capacity), max_buffers_(max_buffers) {}

PacketBufferPool::~PacketBufferPool() = default;

std::shared_ptr<PacketBufferPool> PacketBufferPool::create(size_t buffer_capacity,
                                                           size_t max_buffers) {
    if (buffer_capacity == 0 || max_buffers == 0)
        throw PlatformError(kErrorInvalidArg, "packet buffer pool needs a capacity and a limit");
    // The deleter calls orphan() and not delete, because buffers still out point back to the pool.
    return std::shared_ptr<PacketBufferPool>(new PacketBufferPool(buffer_capacity, max_buffers),
                                             [](PacketBufferPool* pool) { pool->orphan(); });
}

// The caller holds lock_ and has checked that allocated_ is below max_buffers_, so count is at
// least 1. With a limit of 100 the first slab has 64 buffers and the second 36.
void PacketBufferPool::grow_locked() {
    size_t count = std::min(kBuffersPerSlab, max_buffers_ - allocated_);
    auto slab = std::make_unique<Slab>();
    slab->bytes.reset(new uint8_t[count * capacity_]);
    slab->buffers.reset(new PacketBuffer[count]);
    // Pushed from the back, so the list hands them out in address order.
    for (size_t i = count; i-- > 0;) {
        PacketBuffer& buffer = slab->buffers[i];
        buffer.bytes_ = slab->bytes.get() + i * capacity_;
        buffer.capacity_ = capacity_;
        buffer.pool_ = this;
        buffer.next_free_ = free_;
        free_ = &buffer;
    }
    allocated_ += count;
    slabs_.push_back(std::move(slab));
}

// Moves up to kCacheBatch buffers into the cache under one lock. It takes fewer when the free list
// runs short, and returns false only when that list is empty and the limit is reached.
bool PacketBufferPool::refill(ThreadCache& cache) {
    std::lock_guard guard(lock_);
    if (!free_) {
        if (allocated_ >= max_buffers_)
            return false;
        grow_locked();
    }
    for (size_t i = 0; i < kCacheBatch && free_; ++i) {
        PacketBuffer* buffer = free_;
        free_ = buffer->next_free_;
        buffer->next_free_ = cache.free;
        cache.free = buffer;
        ++cache.count;
    }
    return true;
}

void PacketBufferPool::spill(ThreadCache& cache) {
    std::lock_guard guard(lock_);
    // Stops well below the limit, so the next releases have room in the cache and do not come
    // straight back to the lock.
    while (cache.count > kCacheLimit - kCacheBatch) {
        PacketBuffer* buffer = cache.free;
        cache.free = buffer->next_free_;
        --cache.count;
        buffer->next_free_ = free_;
        free_ = buffer;
    }
}

PacketBuffer* PacketBufferPool::acquire_shared() {
    std::lock_guard guard(lock_);
    if (!free_) {
        if (allocated_ >= max_buffers_)
            return nullptr;
        grow_locked();
    }
    PacketBuffer* buffer = free_;
    free_ = buffer->next_free_;
    ++shared_out_;
    return buffer;
}

void PacketBufferPool::release_shared(PacketBuffer* buffer) {
    std::lock_guard guard(lock_);
    buffer->next_free_ = free_;
    free_ = buffer;
    --shared_out_;
}

PacketBufferPtr PacketBufferPool::acquire_slow(size_t slot) {
    if (slot < kThreadSlots) {
        ThreadCache& cache = caches_[slot];
        // Only the shared list and new slabs are tried; free buffers in the caches of other slots
        // are not taken.
        if (!cache.free && !refill(cache))
            throw PlatformError(kErrorOutOfMemory, "no free packet buffer");
        return take_cached(cache, cache.free);
    }
    PacketBuffer* buffer = acquire_shared();
    if (!buffer)
        throw PlatformError(kErrorOutOfMemory, "no free packet buffer");
    // The buffer may come from an earlier use, so its stale list link and length are cleared.
    buffer->next_free_ = nullptr;
    buffer->length_ = 0;
    return PacketBufferPtr(buffer);
}

void PacketBufferPool::release_slow(PacketBuffer* buffer, size_t slot) {
    // An orphaned pool puts buffers on the shared list, past the caches, and counts and checks
    // under the same lock.
    if (orphaned_.load(std::memory_order_acquire)) {
        bool last;
        {
            std::lock_guard guard(lock_);
            buffer->next_free_ = free_;
            free_ = buffer;
            if (slot < kThreadSlots)
                caches_[slot].released.fetch_add(1, std::memory_order_relaxed);
            else
                --shared_out_;
            last = in_use_locked() == 0;
        }
        // The delete waits until the guard's scope has ended, since the guard would otherwise
        // unlock a mutex already destroyed.
        if (last)
            delete this;
        return;
    }
    if (slot >= kThreadSlots) {
        release_shared(buffer);
        return;
    }
    // The cache is full: in, then down to kCacheLimit - kCacheBatch.
    ThreadCache& cache = caches_[slot];
    buffer->next_free_ = cache.free;
    cache.free = buffer;
    ++cache.count;
    // A load and a store in place of an atomic add count correctly only while one thread at a time
    // writes this slot's counter.
    cache.released.store(cache.released.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    spill(cache);
}

// Runs when the last shared pointer goes. With nothing out the pool is deleted here, otherwise by
// the release that brings the count to zero.
void PacketBufferPool::orphan() {
    bool last;
    {
        std::lock_guard guard(lock_);
        orphaned_.store(true, std::memory_order_release);
        last = in_use_locked() == 0;
    }
    if (last)
        delete this;
}

size_t PacketBufferPool::in_use_locked() const {
    // Sums wrap: a buffer taken on one thread and given back on another
    // counts on both.
    uint64_t out = shared_out_;
    // If slot A took one buffer and slot B gave it back, A adds 1 and B subtracts 1, leaving 0.
    for (const ThreadCache& cache : caches_)
        out += cache.acquired.load(std::memory_order_relaxed) - cache.released.load(std::memory_order_relaxed);
    return static_cast<size_t>(out);
}

size_t PacketBufferPool::in_use() const {
    std::lock_guard guard(lock_);
    return in_use_locked();
}

size_t PacketBufferPool::allocated() const {
    std::lock_guard guard(lock_);
    return allocated_;
}

void PacketBufferList::refuse_null() {
    throw PlatformError(kErrorInvalidArg, "null packet buffer appended");
}

// The size starts at 16 and doubles, so it stays a power of two, which the index masks rely on.
// The entries are laid out again from index 0: with size 16 and head_ 14, entry 3 is at 17 & 15 =
// 1.
void PacketBufferList::grow() {
    std::vector<PacketBufferPtr> bigger(ring_.empty() ? 16 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i)
        bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(bigger);
    head_ = 0;
}

void PacketBufferList::add_at_begin(PacketBufferPtr buffer) {
    if (!buffer)
        throw PlatformError(kErrorInvalidArg, "null packet buffer added");
    // Must come before the step back of head_: it makes the slot free and gives an empty ring a
    // size for the mask.
    if (count_ == ring_.size())
        grow();
    // Adding the size first avoids going below zero: from 0 in a ring of 16 the head moves to 15.
    head_ = (head_ + ring_.size() - 1) & (ring_.size() - 1);
    ring_[head_] = std::move(buffer);
    ++count_;
}

PacketBufferPtr PacketBufferList::remove_at_end() {
    if (count_ == 0)
        return nullptr;
    --count_;
    return std::move(ring_[(head_ + count_) & (ring_.size() - 1)]);
}

void PacketBufferList::clear() {
    while (count_ > 0)
        remove_at_begin();
    head_ = 0;
}

}  // namespace kovplatform
