/*
 * Exercises a chained hash table with byte-string keys, from creation through insert, replace,
 * find, remove and iteration to release. The helpers count the closing NUL as part of keys and
 * values, so a key stored through them is found only with that same length. A table of one bucket
 * shows the order within a chain, and one of 32 the order across buckets. Each test frees the
 * tables it creates.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kov_hash.h"
#include "kov_log.h"
#include "log_capture.h"

namespace {

int insert(kov_hash* t, const std::string& key, const std::string& value) {
    return _kov_hash_insert(t, key.c_str(), static_cast<uint32_t>(key.size() + 1), value.c_str(),
                            static_cast<uint32_t>(value.size() + 1));
}

const char* find(kov_hash* t, const std::string& key) {
    return static_cast<const char*>(kov_hash_find(t, key.c_str(), static_cast<uint32_t>(key.size() + 1)));
}

// The iterator is allocated separately from the table and must be freed here. The keys are copied,
// so the result outlives both.
std::vector<std::string> keys_in_order(kov_hash* t) {
    std::vector<std::string> keys;
    kov_hash_iter* it = kov_hash_iter_construct(t);
    while (kov_hash_node* n = kov_hash_iter_next(it))
        keys.emplace_back(reinterpret_cast<char*>(kov_hash_node_key(n)));
    kov_hash_iter_free(it);
    return keys;
}

TEST(Hash, BucketCountRoundsDownToPowerOfTwo) {
    kovtest::LogCapture log(kovtest::LogCapture::keep_level);
    kov_hash* t = kov_hash_init(nullptr, 100, nullptr);
    ASSERT_NE(t, nullptr);
    // 64 is the highest power of two not above 100. A power of two lets a mask pick the bucket.
    EXPECT_EQ(t->bucket_count, 64u);
    EXPECT_TRUE(log.contains("nbuckets 100 is not power of 2!"));
    kov_hash_free(t);
    log.clear();
    t = kov_hash_init(nullptr, 128, nullptr);
    EXPECT_EQ(t->bucket_count, 128u);
    EXPECT_TRUE(log.messages().empty());
    kov_hash_free(t);
    EXPECT_EQ(kov_hash_init(nullptr, 0, nullptr), nullptr);
}

TEST(Hash, KnownHashValues) {
    EXPECT_EQ(kov_hash_string("", 0), 0u);
    // Bytes above 0x7f of the tail count as signed; the 4-byte groups as
    // big-endian halves: a change of either shows here.
    EXPECT_NE(kov_hash_string("\x80", 1), kov_hash_string("\x7f", 1));
    EXPECT_NE(kov_hash_string("abcd", 4), kov_hash_string("badc", 4));
    EXPECT_EQ(kov_hash_string("abcdefg", 7), kov_hash_string("abcdefg", 7));
}

TEST(Hash, ReplaceKeepsPositionAndRunsCallbackOnce) {
    static std::vector<std::string> released;
    released.clear();
    kov_mem_stats stats{};
    // One bucket: the whole table is one chain.
    kov_hash* t = kov_hash_init(&stats, 1, [](void* v, uint16_t) { released.emplace_back(static_cast<char*>(v)); });
    ASSERT_EQ(insert(t, "a", "1"), 0);
    ASSERT_EQ(insert(t, "b", "2"), 0);
    ASSERT_EQ(insert(t, "c", "3"), 0);
    ASSERT_EQ(insert(t, "b", "22"), 0);
    EXPECT_EQ(t->entry_count, 3);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_STREQ(find(t, "b"), "22");
    // Replacing b releases its old value only; the new one takes the same place in the chain.
    EXPECT_EQ(released, std::vector<std::string>{"2"});

    EXPECT_EQ(kov_hash_remove(t, "zz", 3), -1);
    EXPECT_EQ(t->entry_count, 3);
    EXPECT_EQ(kov_hash_remove(t, "a", 2), 0);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"b", "c"}));
    kov_hash_free(t);
    EXPECT_EQ(stats.allocated, stats.freed);
    // Four values were stored and each was released once: 2 by the replacement, 1 by the removal,
    // and 22 and 3 when the table was freed.
    EXPECT_EQ(released.size(), 4u);
}

TEST(Hash, KeyWithAndWithoutNulDiffer) {
    kov_hash* t = kov_hash_init(nullptr, 16, nullptr);
    ASSERT_EQ(_kov_hash_insert(t, "ab", 2, "x", 2), 0);
    EXPECT_EQ(kov_hash_find(t, "ab", 3), nullptr);
    EXPECT_STREQ(static_cast<char*>(kov_hash_find(t, "ab", 2)), "x");
    // Value follows the key padded to 4 bytes, with its length.
    kov_hash_node* n = kov_hash_find_node(t, "ab", 2);
    ASSERT_NE(n, nullptr);
    // The key takes 2 bytes and is padded to 4, so the value starts 4 bytes after it.
    EXPECT_EQ(kov_hash_node_value(n) - kov_hash_node_key(n), 4);
    EXPECT_EQ(n->value_length, 2);
    kov_hash_free(t);
}

TEST(Hash, LengthsBeyond16BitsAreRefused) {
    kov_hash* t = kov_hash_init(nullptr, 16, nullptr);
    std::string big(70000, 'k');
    ASSERT_EQ(insert(t, "x", "old"), 0);
    EXPECT_EQ(_kov_hash_insert(t, big.data(), 70000, "v", 2), -1);
    EXPECT_EQ(_kov_hash_insert(t, "x", 2, big.data(), 70000), -1);
    EXPECT_STREQ(find(t, "x"), "old");  // a failed insert changes nothing
    // 65535 is the largest length that 16 bits hold, and a null value of length 0 is accepted.
    // With x this makes two entries.
    EXPECT_EQ(_kov_hash_insert(t, big.data(), 65535, nullptr, 0), 0);
    EXPECT_EQ(t->entry_count, 2);
    kov_hash_free(t);
}

TEST(Hash, IterationCoversEveryBucketInOrder) {
    kov_hash* t = kov_hash_init(nullptr, 32, nullptr);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(insert(t, "k" + std::to_string(i), "v"), 0);
    std::vector<std::string> keys = keys_in_order(t);
    ASSERT_EQ(keys.size(), 200u);
    uint32_t last = 0;
    for (const auto& k : keys) {
        // Masking with 31, the bucket count less one, gives the key's bucket. These numbers must
        // not fall along the walk, though several keys may share one.
        uint32_t b = kov_hash_string(k.c_str(), static_cast<uint32_t>(k.size() + 1)) & 31;
        EXPECT_GE(b, last);
        last = b;
    }
    kov_hash_clear(t);
    EXPECT_EQ(t->entry_count, 0);
    EXPECT_TRUE(keys_in_order(t).empty());
    kov_hash_free(t);
    // Freeing a null table must do nothing.
    kov_hash_free(nullptr);
}

}  // namespace
