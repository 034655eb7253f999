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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kovplatform {

// Default capacity of a buffer: an outer frame of the largest packet the
// channel carries plus every header and trailer the tunnels add.
inline constexpr size_t kPacketBufferCapacity = 4096;
// Default bound on the buffers of one pool that may be out at once.
inline constexpr size_t kPacketBufferPoolLimit = 8192;

class PacketBufferPool;

class PacketBuffer {
public:
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    size_t length() const { return length_; }
    // Throws PlatformError (invalid argument) when length exceeds the capacity.
    void set_length(size_t length);
    // The bytes in use (data(), length()).
    std::span<uint8_t> bytes() { return {bytes_, length_}; }
    std::span<const uint8_t> bytes() const { return {bytes_, length_}; }
    // Copies bytes in and sets the length; throws PlatformError when they do
    // not fit (the buffer is then unchanged).
    void assign(std::span<const uint8_t> bytes);

private:
    friend class PacketBufferPool;
    PacketBuffer() = default;
    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    PacketBuffer* next_free_ = nullptr;
};

// Gives a buffer back to its pool. Holding the pool keeps it alive for as
// long as any of its buffers is out.
class PacketBufferReturn {
public:
    PacketBufferReturn() = default;
    explicit PacketBufferReturn(std::shared_ptr<PacketBufferPool> pool) : pool_(std::move(pool)) {}
    void operator()(PacketBuffer* buffer) const;

private:
    std::shared_ptr<PacketBufferPool> pool_;
};

using PacketBufferPtr = std::unique_ptr<PacketBuffer, PacketBufferReturn>;

class PacketBufferPool : public std::enable_shared_from_this<PacketBufferPool> {
public:
    static std::shared_ptr<PacketBufferPool> create(size_t buffer_capacity = kPacketBufferCapacity,
                                                    size_t max_buffers = kPacketBufferPoolLimit);
    ~PacketBufferPool();
    PacketBufferPool(const PacketBufferPool&) = delete;
    PacketBufferPool& operator=(const PacketBufferPool&) = delete;

    // A buffer of length 0. Throws PlatformError (out of memory) when
    // max_buffers are out already.
    PacketBufferPtr acquire();

    size_t buffer_capacity() const { return capacity_; }
    size_t in_use() const;
    size_t allocated() const;

private:
    friend class PacketBufferReturn;
    PacketBufferPool(size_t buffer_capacity, size_t max_buffers);
    void release(PacketBuffer* buffer);
    void grow_locked();

    struct Slab;
    const size_t capacity_;
    const size_t max_buffers_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Slab>> slabs_;
    PacketBuffer* free_ = nullptr;
    size_t allocated_ = 0;
    size_t in_use_ = 0;
};

class PacketBufferList {
public:
    PacketBufferList() = default;
    PacketBufferList(PacketBufferList&&) = default;
    PacketBufferList& operator=(PacketBufferList&&) = default;

    // Takes the buffer; a null buffer is refused (PlatformError).
    void append(PacketBufferPtr buffer);
    void add_at_begin(PacketBufferPtr buffer);
    // The first (last) buffer, or null when the list is empty.
    PacketBufferPtr remove_at_begin();
    PacketBufferPtr remove_at_end();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The buffer at index (0 = front), not removed; null when out of range.
    PacketBuffer* at(size_t index) const;
    // Drops every buffer (they go back to their pools).
    void clear();

private:
    void ensure_room();
    std::vector<PacketBufferPtr> ring_;  // size is a power of two (or 0)
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace kovplatform
