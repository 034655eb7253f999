/*
 * Checks the tree of tagged, reference-counted nodes: how keys are made and found, how nodes are
 * shared between trees and what is left when they go. Each test works on a fresh document whose
 * memory is counted in stats. TearDown frees the document before it compares the counts, so a node
 * made outside the tree must be inserted or freed by its test, or the comparison fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_obj.h"

namespace {

// Lists the keys in the iterator's order, which the tests expect to be the order of insertion. The
// iterator belongs to the caller and must be freed after the walk.
std::vector<std::string> keys_of(kov_obj* node) {
    std::vector<std::string> keys;
    kov_obj_iter* it = kov_obj_iter_construct(node);
    const char* key;
    kov_obj* child;
    while (kov_obj_iter_next(it, &key, &child) == 0)
        keys.emplace_back(key);
    kov_obj_iter_free(it);
    return keys;
}

class ObjTest : public ::testing::Test {
protected:
    void SetUp() override { doc = kov_objdb_construct(&stats, "root", kov_obj_no_id); }
    void TearDown() override {
        kov_objdb_free(doc);
        EXPECT_EQ(stats.allocated, stats.freed);  // nothing leaked
    }
    kov_obj* root() { return kov_objdb_get_root(doc); }
    // The document is given this address and counts into it until it is freed, so it has to
    // outlive the document.
    kov_mem_stats stats{};
    kov_objdb* doc = nullptr;
};

TEST_F(ObjTest, RepeatedTagsGetSuffixedKeysInOrder) {
    kov_obj* a = kov_obj_add_attribute_back(root(), "a", "1");
    kov_obj_add_attribute_back(kov_obj_add_attribute_back(root(), "b", nullptr), "deep", "x");
    kov_obj_add_attribute_back(root(), "a", "2");
    // A key is the tag itself while that is free; a repeated tag gets "___" and a number.
    EXPECT_EQ(keys_of(root()), (std::vector<std::string>{"a", "b", "a___0"}));
    EXPECT_EQ(kov_obj_get_value(root(), "a"), a);
    EXPECT_STREQ(kov_obj_get_string(root(), "a___0", "d"), "2");
    EXPECT_STREQ(kov_obj_get_string(root(), "none", "d"), "d");
    EXPECT_STREQ(kov_obj_get_string(root(), "b", "d"), "d");  // no text reads as the default
    EXPECT_EQ(kov_obj_refcount(a), 1);
    EXPECT_EQ(a->parent, root());

    EXPECT_EQ(kov_obj_remove_attribute(root(), "b"), 0);
    EXPECT_EQ(keys_of(root()), (std::vector<std::string>{"a", "a___0"}));
    EXPECT_EQ(kov_obj_remove_attribute(root(), "b"), -1);
    EXPECT_EQ(kov_obj_get_value(root(), nullptr), nullptr);
}

TEST_F(ObjTest, EntryAndMemberAlwaysNumberedCounterShared) {
    for (int i = 0; i < 3; ++i)
        kov_obj_add_attribute_back(root(), "entry", "e");
    kov_obj_add_attribute_back(root(), "x", "1");
    kov_obj_add_attribute_back(root(), "x", "2");
    kov_obj_add_attribute_back(root(), "member", "m");
    // One counter per parent numbers the keys, whatever their tag: the entries take 0 to 2, the
    // second x takes 3 and the member 4. The first x needs no number and uses none up.
    EXPECT_EQ(keys_of(root()), (std::vector<std::string>{"entry___0", "entry___1", "entry___2", "x", "x___3", "member___4"}));
    // Even the first entry is numbered, so the bare tag finds nothing. Counting and the named
    // iterator go by tag instead and find all three.
    EXPECT_EQ(kov_obj_get_value(root(), "entry"), nullptr);
    EXPECT_EQ(kov_obj_count_attributes(root(), "entry"), 3);
    EXPECT_EQ(kov_obj_count_attributes(root(), "member"), 1);

    kov_obj_iter* it = kov_obj_iter_construct(root());
    kov_obj* child;
    int entries = 0;
    while (kov_obj_iter_next_named(it, "entry", &child) == 0)
        ++entries;
    kov_obj_iter_free(it);
    EXPECT_EQ(entries, 3);
    it = kov_obj_iter_construct(root());
    std::vector<std::string> xs;
    while (kov_obj_iter_next_named(it, "x", &child) == 0)
        xs.emplace_back(child->text);
    kov_obj_iter_free(it);
    EXPECT_EQ(xs, (std::vector<std::string>{"1", "2"}));
}

TEST_F(ObjTest, TagLengthLimitAndNames) {
    std::string tag127(127, 't'), tag128(128, 't');
    EXPECT_NE(kov_obj_add_attribute_back(root(), tag127.c_str(), "x"), nullptr);
    // 127 characters is the longest tag; one more makes the constructor give null instead of
    // cutting it, since a cut tag could pass for another.
    EXPECT_EQ(kov_obj_construct(&stats, nullptr, "x", kov_obj_no_id, tag128.c_str()), nullptr);
    kov_obj* n = kov_obj_add_attribute_back(root(), "n", "old");
    // This replaces the node's text, not its tag or key, and null removes the text.
    EXPECT_EQ(kov_obj_set_name(n, "new"), 0);
    EXPECT_STREQ(n->text, "new");
    EXPECT_EQ(kov_obj_set_name(n, nullptr), 0);
    EXPECT_EQ(n->text, nullptr);
    EXPECT_EQ(kov_obj_add_tag_attr(n, "status", "ok"), 0);
    // A second value under the same attribute name replaces the first.
    EXPECT_EQ(kov_obj_add_tag_attr(n, "status", "done"), 0);
    EXPECT_STREQ(kov_obj_get_status_tag_attr(n), "done");
    EXPECT_EQ(kov_obj_get_status_tag_attr(root()), nullptr);
}

TEST_F(ObjTest, SharedChildFreedWhenBothParentsRelease) {
    kov_obj* shared = kov_obj_construct(&stats, nullptr, "s", kov_obj_no_id, "s");
    kov_obj* other = kov_obj_construct(&stats, nullptr, nullptr, kov_obj_no_id, "other");
    ASSERT_EQ(_kov_obj_insert_attribute(root(), "s", shared), shared);
    ASSERT_EQ(_kov_obj_insert_attribute(other, "s", shared), shared);
    // The node was constructed without a reference of the test's own: the two insertions alone
    // account for the 2. Freeing one parent therefore leaves 1, and the document's end releases
    // the last.
    EXPECT_EQ(kov_obj_refcount(shared), 2);
    EXPECT_EQ(kov_obj_free(other), nullptr);  // drops one reference of shared
    EXPECT_EQ(kov_obj_refcount(shared), 1);
    EXPECT_STREQ(kov_obj_get_string(root(), "s", nullptr), "s");
    EXPECT_EQ(_kov_obj_insert_attribute(nullptr, "s", shared), nullptr);
}

TEST_F(ObjTest, SecretRequestTextIsFreedWithTree) {
    kov_obj* r = kov_obj_add_attribute_back(root(), "https-request", "user=a&passwd=b");
    ASSERT_NE(r, nullptr);
    // The removal is all the test does; TearDown's comparison shows whether the request's text was
    // given back.
    EXPECT_EQ(kov_obj_remove_attribute(root(), "https-request"), 0);
}

}  // namespace

namespace {

TEST_F(ObjTest, ManyChildrenStayFoundThroughGrowthAndRemoval) {
    // Past a handful of children the look-up moves to a growing table; keys,
    // order and numbered keys must come out as with a few.
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        std::string tag = "t" + std::to_string(i % 150);  // every tag twice: the second gets a number
        kov_obj* child = kov_obj_add_attribute_back(root(), tag.c_str(), std::to_string(i).c_str());
        ASSERT_NE(child, nullptr);
        // Numbers 0 to 149 take the bare tags. From 150 on each tag is taken, so 150 becomes
        // "t0___0" and 299 becomes "t149___149".
        expected.push_back(i < 150 ? tag : tag + "___" + std::to_string(i - 150));
    }
    EXPECT_EQ(keys_of(root()), expected);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_STREQ(kov_obj_get_string(root(), expected[i].c_str(), nullptr), std::to_string(i).c_str()) << expected[i];

    // Remove every third child; the rest stay found, the removed are gone.
    std::vector<std::string> kept;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Indexes 0, 3, 6 and so on go, 100 of 300, among them bare and numbered keys. The order
        // of the other 200 must not change.
        if (i % 3 == 0)
            ASSERT_EQ(kov_obj_remove_attribute(root(), expected[i].c_str()), 0) << expected[i];
        else
            kept.push_back(expected[i]);
    }
    EXPECT_EQ(keys_of(root()), kept);
    EXPECT_EQ(kov_obj_child_count(root()), kept.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(kov_obj_get_value(root(), expected[i].c_str()) != nullptr, i % 3 != 0) << expected[i];
    // A removed key is free again.
    kov_obj* again = kov_obj_add_attribute_back(root(), "t0", "again");
    // "t0" had index 0 and was removed above, so the new node gets the bare key and not a number.
    EXPECT_EQ(kov_obj_get_value(root(), "t0"), again);
}

TEST_F(ObjTest, NodeSharedIntoAnotherDocumentOutlivesItsDocument) {
    kov_objdb* other = kov_objdb_construct(&stats, "other", kov_obj_no_id);
    kov_obj* lent = kov_obj_add_attribute_back(kov_objdb_get_root(other), "lent", "value");
    kov_obj_add_attribute_back(lent, "inner", "deep");
    // The node now has two parents, one in each document, so freeing the other document takes away
    // only one of its references.
    ASSERT_EQ(_kov_obj_insert_attribute(root(), "lent", lent), lent);
    kov_objdb_free(other);  // the node and its document's memory stay for this tree
    EXPECT_STREQ(kov_obj_get_string(root(), "lent", nullptr), "value");
    EXPECT_STREQ(kov_obj_get_string(kov_obj_get_value(root(), "lent"), "inner", nullptr), "deep");
    // Adding below the node needs memory after its own document was freed, so that memory must
    // still be usable and not just readable.
    kov_obj_add_attribute_back(lent, "later", "added");
    EXPECT_STREQ(kov_obj_get_string(lent, "later", nullptr), "added");
}

TEST_F(ObjTest, TextsAndAttributeValuesAreWipedWhenTheirNodeGoes) {
    // The document's memory stays while it lives, so the bytes of a removed
    // node can be looked at. The first bytes of a given-back block link it
    // to the next free block; the rest must be zero.
    const std::string secret = "passwd-value-that-is-long";
    kov_obj* node = kov_obj_add_attribute_back(root(), "passwd", secret.c_str());
    ASSERT_EQ(kov_obj_add_tag_attr(node, "token", secret.c_str()), 0);
    // Both pointers are taken before the removal, since the node cannot be asked for them
    // afterwards.
    const char* text = node->text;
    const char* value = kov_obj_get_tag_attr(node, "token");
    ASSERT_EQ(kov_obj_remove_attribute(root(), "passwd"), 0);
    // The text begins its block, so the link to the next free block covers its first bytes. With
    // 8-byte pointers, bytes 8 to 24 of the 25 are checked.
    for (size_t i = sizeof(void*); i < secret.size(); ++i)
        ASSERT_EQ(text[i], '\0') << i;
    // The value is checked from its first byte, which holds only while it does not begin the block
    // it lies in.
    for (size_t i = 0; i < secret.size(); ++i)
        ASSERT_EQ(value[i], '\0') << i;
}

}  // namespace
