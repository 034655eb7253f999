/*
 * Checks that a form body joins its fields in insertion order with encoded values, and that wiping
 * leaves none behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "kov_form_fields.h"

namespace {

TEST(FormFields, BodyKeepsTheOrderAndEncodesEachValueOnce) {
    KovFormBody form;
    form.Add("prot", "https:").Add("user", "CORP%5calice").Add("gw", "gw one&x=1").Add("empty", "");
    form.Add("cookie", "ab+/=");
    // The user value's %5c stays as given, not %255c, while the colon becomes %3a.
    EXPECT_EQ(form.Join(), "prot=https%3a&user=CORP%5calice&gw=gw+one%26x%3d1&empty=&cookie=ab%2b%2f%3d");
    ASSERT_EQ(form.Fields().size(), 5u);
    EXPECT_EQ(form.Fields()[2].first, "gw");
}

TEST(FormFields, WipeEmptiesTheFields) {
    KovFormFields fields = {{"passwd", "secret"}, {"user", "alice"}};
    kov_form_wipe(fields);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(kov_form_join(fields), "");
}

}  // namespace
