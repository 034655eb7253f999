/*
 * Checks the helpers that build a cookie's file name, the user agent and error texts, and the one
 * that splits a comma list. The user agent is made from global version buffers, so its test fills
 * them before each call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "kov_name_utils.h"
#include "kov_process_texts.h"
#include "kov_util.h"

namespace {

TEST(NameUtils, CookieFileNameDropsLeadingZerosOfEachByte) {
    // MD5("portal_bob") = 0d 54 7c 2b ca 81 ac 26 cd 66 9c 94 a9 b2 07 be
    EXPECT_STREQ(GetPortalUserAuthCookieFileName("portal", "bob", "pre").c_str(),
                 "preKovPUAC_d547c2bca81ac26cd669c94a9b272be.dat");
    EXPECT_STREQ(GetPortalUserAuthCookieFileName(nullptr, "bob", "pre").c_str(), "");
}

TEST(NameUtils, UserAgent) {
    kov_strlcpy(kov_app_version, "6.1.0", sizeof kov_app_version);
    kov_strlcpy(kov_os_version, "Windows.Desktop-10.0.1234.5", sizeof kov_os_version);
    EXPECT_STREQ(kov_get_qv_user_agent().c_str(), "KOV Tavro/6.1.0 (Microsoft Windows UWP Desktop-10.0.1234.5)");
    // Only a leading "Windows." is dropped: this value has dots too, yet it is kept whole.
    kov_strlcpy(kov_os_version, "Linux-1.0.15063.0", sizeof kov_os_version);
    EXPECT_STREQ(kov_get_qv_user_agent().c_str(), "KOV Tavro/6.1.0 (Microsoft Windows UWP Linux-1.0.15063.0)");
}

TEST(NameUtils, CommaList) {
    char* items[KOV_COMMA_LIST_MAX_ITEMS] = {};
    int count = 0;
    EXPECT_EQ(kov_parse_comma_list(" a , b ,, c ", &count, items), 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(items[0], "a");
    EXPECT_STREQ(items[1], "b");
    EXPECT_STREQ(items[2], "c");
    for (int i = 0; i < count; ++i)
        delete[] items[i];

    // The count is both input and output, and new items go in behind it. From 39 only "a" still
    // fits, at index 39, and the rest are dropped at 40. The caller frees stored items with
    // delete[].
    count = 39;
    EXPECT_EQ(kov_parse_comma_list(" a , b ,, c ", &count, items), 1);
    EXPECT_EQ(count, 40);
    EXPECT_STREQ(items[39], "a");
    delete[] items[39];

    count = 0;
    // Without an array the items are only counted, on top of the count passed in.
    EXPECT_EQ(kov_parse_comma_list("x,y", &count, nullptr), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(kov_parse_comma_list("", &count, nullptr), 1);
    EXPECT_EQ(count, 2);
}

TEST(NameUtils, ErrorText) {
    EXPECT_STREQ(kov_get_error_text(ECONNREFUSED).c_str(), "Connection refused");
}

}  // namespace
