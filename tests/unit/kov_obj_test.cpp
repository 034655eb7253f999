#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_obj.h"

namespace {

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
    kov_mem_stats stats{};
    kov_objdb* doc = nullptr;
};

TEST_F(ObjTest, RepeatedTagsGetSuffixedKeysInOrder) {
    kov_obj* a = kov_obj_add_attribute_back(root(), "a", "1");
    kov_obj_add_attribute_back(kov_obj_add_attribute_back(root(), "b", nullptr), "deep", "x");
    kov_obj_add_attribute_back(root(), "a", "2");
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
    EXPECT_EQ(keys_of(root()), (std::vector<std::string>{"entry___0", "entry___1", "entry___2", "x", "x___3", "member___4"}));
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
    EXPECT_EQ(kov_obj_construct(&stats, nullptr, "x", kov_obj_no_id, tag128.c_str()), nullptr);
    kov_obj* n = kov_obj_add_attribute_back(root(), "n", "old");
    EXPECT_EQ(kov_obj_set_name(n, "new"), 0);
    EXPECT_STREQ(n->text, "new");
    EXPECT_EQ(kov_obj_set_name(n, nullptr), 0);
    EXPECT_EQ(n->text, nullptr);
    EXPECT_EQ(kov_obj_add_tag_attr(n, "status", "ok"), 0);
    EXPECT_EQ(kov_obj_add_tag_attr(n, "status", "done"), 0);
    EXPECT_STREQ(kov_obj_get_status_tag_attr(n), "done");
    EXPECT_EQ(kov_obj_get_status_tag_attr(root()), nullptr);
}

TEST_F(ObjTest, SharedChildFreedWhenBothParentsRelease) {
    kov_obj* shared = kov_obj_construct(&stats, nullptr, "s", kov_obj_no_id, "s");
    kov_obj* other = kov_obj_construct(&stats, nullptr, nullptr, kov_obj_no_id, "other");
    ASSERT_EQ(_kov_obj_insert_attribute(root(), "s", shared), shared);
    ASSERT_EQ(_kov_obj_insert_attribute(other, "s", shared), shared);
    EXPECT_EQ(kov_obj_refcount(shared), 2);
    EXPECT_EQ(kov_obj_free(other), nullptr);  // drops one reference of shared
    EXPECT_EQ(kov_obj_refcount(shared), 1);
    EXPECT_STREQ(kov_obj_get_string(root(), "s", nullptr), "s");
    EXPECT_EQ(_kov_obj_insert_attribute(nullptr, "s", shared), nullptr);
}

TEST_F(ObjTest, SecretRequestTextIsFreedWithTree) {
    kov_obj* r = kov_obj_add_attribute_back(root(), "https-request", "user=a&passwd=b");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kov_obj_remove_attribute(root(), "https-request"), 0);
}

}  // namespace
