/*
 * Exercises a keyed store of shared objects: insert, typed lookup, replacement and removal on a
 * local store, then the identity of the process-wide one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kovplatform/app_properties.h"

using namespace kovplatform;

namespace {

struct PlugInObject {
    int value = 0;
};

TEST(AppProperties, KeepsObjectsUnderKeys) {
    AppProperties properties;
    EXPECT_FALSE(properties.has_key("Tirnel"));
    EXPECT_FALSE(properties.lookup("Tirnel").has_value());
    auto object = std::make_shared<PlugInObject>();
    // The result tells whether an older value was replaced: false for this new key, true when the
    // same key is inserted again below.
    EXPECT_FALSE(properties.insert("Tirnel", object));
    EXPECT_TRUE(properties.has_key("Tirnel"));
    // Keys are case-sensitive.
    EXPECT_FALSE(properties.has_key("tirnel"));
    EXPECT_EQ(properties.lookup_object<PlugInObject>("Tirnel"), object);
    EXPECT_EQ(properties.lookup_object<std::string>("Tirnel"), nullptr) << "another type";
    EXPECT_TRUE(properties.insert("Tirnel", std::make_shared<PlugInObject>()));
    EXPECT_NE(properties.lookup_object<PlugInObject>("Tirnel"), object);
    // With the store's reference gone, the local pointer is the sole owner.
    EXPECT_EQ(object.use_count(), 1) << "the replaced value is released";
    EXPECT_TRUE(properties.remove("Tirnel"));
    EXPECT_FALSE(properties.remove("Tirnel"));
    EXPECT_EQ(properties.size(), 0u);
}

TEST(AppProperties, OneSetPerProcess) {
    EXPECT_EQ(&app_properties(), &app_properties());
}

}  // namespace
