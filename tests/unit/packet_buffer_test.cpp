/*
 * Checks fixed-capacity packet buffers, the pool that lends them and the list that queues them. A
 * buffer returns to its pool when its pointer is reset or destroyed, or when the list holding it
 * is cleared, and is then lent again before new memory is taken. The tests follow this through two
 * counts: in_use falls on a return, while allocated does not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kovplatform/packet_buffer.h"
#include "kovplatform/platform_error.h"

using namespace kovplatform;

namespace {

TEST(PacketBuffer, LengthIsBoundedByCapacity) {
    auto pool = PacketBufferPool::create(64, 4);
    PacketBufferPtr buffer = pool->acquire();
    EXPECT_EQ(buffer->capacity(), 64u);
    EXPECT_EQ(buffer->length(), 0u);
    buffer->set_length(64);
    EXPECT_THROW(buffer->set_length(65), PlatformError);
    // A refused length or assignment leaves the old length in place.
    EXPECT_EQ(buffer->length(), 64u);
    std::vector<uint8_t> big(65, 1);
    EXPECT_THROW(buffer->assign(big), PlatformError);
    EXPECT_EQ(buffer->length(), 64u);
    big.resize(3);
    buffer->assign(big);
    EXPECT_EQ(buffer->length(), 3u);
    EXPECT_EQ(buffer->data()[2], 1);
}

TEST(PacketBufferPool, ReusesBuffersAndStopsAtItsLimit) {
    auto pool = PacketBufferPool::create(128, 3);
    std::vector<PacketBufferPtr> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(pool->acquire());
    EXPECT_EQ(pool->in_use(), 3u);
    EXPECT_THROW(pool->acquire(), PlatformError);
    uint8_t* first = held[0]->data();
    held[0]->set_length(10);
    // Erasing the pointer returns its buffer. With all 3 allocated and the other two still out,
    // the next acquire can only give back this one, so its data address must match.
    held.erase(held.begin());
    EXPECT_EQ(pool->in_use(), 2u);
    PacketBufferPtr again = pool->acquire();
    EXPECT_EQ(again->data(), first);
    EXPECT_EQ(again->length(), 0u) << "a reused buffer starts empty";
    EXPECT_EQ(pool->allocated(), 3u);
}

TEST(PacketBufferPool, SteadyTrafficAllocatesNothingMore) {
    auto pool = PacketBufferPool::create();
    PacketBufferList list;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i)
            list.append(pool->acquire());
        list.clear();
    }
    // The first rounds let the pool grow to what 100 buffers at once need; the later rounds must
    // then run on returned buffers alone.
    size_t grown = pool->allocated();
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i)
            list.append(pool->acquire());
        list.clear();
    }
    EXPECT_EQ(pool->allocated(), grown);
    EXPECT_EQ(pool->in_use(), 0u);
}

TEST(PacketBufferPool, OutlivesItsOwnerWhileBuffersAreOut) {
    PacketBufferPtr buffer;
    {
        auto pool = PacketBufferPool::create(32, 2);
        buffer = pool->acquire();
    }
    buffer->set_length(32);  // the pool is still alive through the buffer
    buffer.reset();
}

// Each round adds 13 and removes 7, so the list gains 6 and peaks at 37 in the fifth round.
// Afterwards next is 65 and expected is 35, leaving the values 35 to 64.
TEST(PacketBufferList, KeepsOrderAcrossGrowthAndWrapAround) {
    auto pool = PacketBufferPool::create(16, 200);
    PacketBufferList list;
    EXPECT_EQ(list.remove_at_begin(), nullptr);
    EXPECT_EQ(list.remove_at_end(), nullptr);
    EXPECT_THROW(list.append(nullptr), PlatformError);
    uint8_t next = 0;
    uint8_t expected = 0;
    // Move the head around the ring and make it grow while wrapped.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 13; ++i) {
            PacketBufferPtr buffer = pool->acquire();
            buffer->data()[0] = next++;
            buffer->set_length(1);
            list.append(std::move(buffer));
        }
        for (int i = 0; i < 7; ++i) {
            PacketBufferPtr front = list.remove_at_begin();
            ASSERT_NE(front, nullptr);
            EXPECT_EQ(front->data()[0], expected++);
        }
    }
    EXPECT_EQ(list.size(), 5u * 13 - 5u * 7);
    EXPECT_EQ(list.at(0)->data()[0], expected);
    PacketBufferPtr last = list.remove_at_end();
    EXPECT_EQ(last->data()[0], static_cast<uint8_t>(next - 1));
    PacketBufferPtr head = pool->acquire();
    // The appended values stop at 64, so 200 can only be the buffer put in front.
    head->data()[0] = 200;
    list.add_at_begin(std::move(head));
    EXPECT_EQ(list.at(0)->data()[0], 200);
    EXPECT_EQ(list.at(1)->data()[0], expected);
    // One past the last index gives null, not an exception.
    EXPECT_EQ(list.at(list.size()), nullptr);
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(pool->in_use(), 1u);  // only `last` is still held
}

}  // namespace
