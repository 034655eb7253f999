#include <gtest/gtest.h>

#include <string>

#include "kov_secret_mask.h"

namespace {

TEST(SecretMask, SecretsNeverReachTheLogCopy) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"<r><user>u</user><passwd>#s3cret</passwd></r>", "<r><user>u</user><passwd>******</passwd></r>"},
        {"<r><prelogin-cookie>abc</prelogin-cookie><x>1</x></r>",
         "<r><prelogin-cookie>******</prelogin-cookie><x>1</x></r>"},
        {"<r><token attr=\"1\">t</token><tokens>kept</tokens></r>",
         "<r><token attr=\"1\">******</token><tokens>kept</tokens></r>"},
        {"<r><hs-key/><cookie>c</cookie></r>", "<r><hs-key/><cookie>******</cookie></r>"},
        {"<r><saml-request>PHNhbWw+</saml-request", "<r><saml-request>"},  // no end tag
        {"<r><cookie", "<r><cookie"},                                     // start tag cut short
        {"no markup", "no markup"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_mask_secrets_for_log(c.text), c.masked) << c.text;
    EXPECT_EQ(kov_mask_secrets_for_log(nullptr), "");
}

}  // namespace
