#include "kovplatform/packet_buffer.h"

#include "kovplatform/platform_error.h"

#include <cstring>

namespace kovplatform {
namespace {

constexpr size_t kBuffersPerSlab = 64;

}  // namespace

void PacketBuffer::set_length(size_t length) {
    if (length > capacity_)
        throw PlatformError(kErrorInvalidArg, "packet length " + std::to_string(length) +
                                                  " exceeds buffer capacity " +
                                                  std::to_string(capacity_));
    length_ = length;
}

void PacketBuffer::assign(std::span<const uint8_t> bytes) {
    if (bytes.size() > capacity_)
        throw PlatformError(kErrorInvalidArg, "packet of " + std::to_string(bytes.size()) +
                                                  " bytes does not fit a buffer of " +
                                                  std::to_string(capacity_));
    if (!bytes.empty())
        std::memcpy(bytes_, bytes.data(), bytes.size());
    length_ = bytes.size();
}

void PacketBufferReturn::operator()(PacketBuffer* buffer) const {
    if (buffer && pool_)
        pool_->release(buffer);
}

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
    return std::shared_ptr<PacketBufferPool>(new PacketBufferPool(buffer_capacity, max_buffers));
}

void PacketBufferPool::grow_locked() {
    size_t count = std::min(kBuffersPerSlab, max_buffers_ - allocated_);
    auto slab = std::make_unique<Slab>();
    slab->bytes.reset(new uint8_t[count * capacity_]);
    slab->buffers.reset(new PacketBuffer[count]);
    for (size_t i = 0; i < count; ++i) {
        PacketBuffer& buffer = slab->buffers[i];
        buffer.bytes_ = slab->bytes.get() + i * capacity_;
        buffer.capacity_ = capacity_;
        buffer.next_free_ = free_;
        free_ = &buffer;
    }
    allocated_ += count;
    slabs_.push_back(std::move(slab));
}

PacketBufferPtr PacketBufferPool::acquire() {
    PacketBuffer* buffer;
    {
        std::lock_guard guard(lock_);
        if (!free_) {
            if (allocated_ >= max_buffers_)
                throw PlatformError(kErrorOutOfMemory, "no free packet buffer");
            grow_locked();
        }
        buffer = free_;
        free_ = buffer->next_free_;
        buffer->next_free_ = nullptr;
        ++in_use_;
    }
    buffer->length_ = 0;
    return PacketBufferPtr(buffer, PacketBufferReturn(shared_from_this()));
}

void PacketBufferPool::release(PacketBuffer* buffer) {
    std::lock_guard guard(lock_);
    buffer->next_free_ = free_;
    free_ = buffer;
    --in_use_;
}

size_t PacketBufferPool::in_use() const {
    std::lock_guard guard(lock_);
    return in_use_;
}

size_t PacketBufferPool::allocated() const {
    std::lock_guard guard(lock_);
    return allocated_;
}

void PacketBufferList::ensure_room() {
    if (count_ < ring_.size())
        return;
    std::vector<PacketBufferPtr> bigger(ring_.empty() ? 16 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i)
        bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(bigger);
    head_ = 0;
}

void PacketBufferList::append(PacketBufferPtr buffer) {
    if (!buffer)
        throw PlatformError(kErrorInvalidArg, "null packet buffer appended");
    ensure_room();
    ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(buffer);
    ++count_;
}

void PacketBufferList::add_at_begin(PacketBufferPtr buffer) {
    if (!buffer)
        throw PlatformError(kErrorInvalidArg, "null packet buffer added");
    ensure_room();
    head_ = (head_ + ring_.size() - 1) & (ring_.size() - 1);
    ring_[head_] = std::move(buffer);
    ++count_;
}

PacketBufferPtr PacketBufferList::remove_at_begin() {
    if (count_ == 0)
        return nullptr;
    PacketBufferPtr out = std::move(ring_[head_]);
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    return out;
}

PacketBufferPtr PacketBufferList::remove_at_end() {
    if (count_ == 0)
        return nullptr;
    --count_;
    return std::move(ring_[(head_ + count_) & (ring_.size() - 1)]);
}

PacketBuffer* PacketBufferList::at(size_t index) const {
    if (index >= count_)
        return nullptr;
    return ring_[(head_ + index) & (ring_.size() - 1)].get();
}

void PacketBufferList::clear() {
    while (count_ > 0)
        remove_at_begin();
    head_ = 0;
}

}  // namespace kovplatform
