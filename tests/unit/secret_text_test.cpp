// A secret a copied record carries: each copy owns its text, and the text a
// copy held is overwritten in place when it is replaced.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "kovplatform/secret_text.h"

namespace {

// Long enough to live outside the string object, in a buffer that stays
// when a shorter text replaces it.
const std::string kToken = "cas-token-0123456789abcdef0123456789abcdef";

// The bytes of the old text past the one-character text and its NUL that
// replace it, read from the buffer that held it.
bool still_holds(const char* buffer) {
    return std::memcmp(buffer + 2, kToken.data() + 2, kToken.size() - 2) == 0;
}

TEST(CopiedSecretText, CopiesAreIndependentAndEqual) {
    KovCopiedSecretText source(kToken);
    KovCopiedSecretText copy(source);
    KovCopiedSecretText assigned;
    assigned = source;
    for (const KovCopiedSecretText* held : {&copy, &assigned}) {
        EXPECT_TRUE(*held == source);
        EXPECT_NE(held->c_str(), source.c_str());
    }
    source = "other";
    EXPECT_EQ(copy, kToken);
    EXPECT_FALSE(copy == source);
}

TEST(CopiedSecretText, ReplacedTextIsOverwritten) {
    const struct {
        const char* name;
        void (*replace)(KovCopiedSecretText&);
    } cases[] = {
        {"copy",
         [](KovCopiedSecretText& held) {
             const KovCopiedSecretText other("x");
             held = other;
         }},
        {"text", [](KovCopiedSecretText& held) { held = "x"; }},
        {"wipe", [](KovCopiedSecretText& held) { held.Wipe(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KovCopiedSecretText held(kToken);
        KovCopiedSecretText copy(held);
        const char* buffer = copy.c_str();
        ASSERT_TRUE(still_holds(buffer));
        c.replace(copy);
        EXPECT_FALSE(still_holds(buffer));
        EXPECT_EQ(held, kToken);
    }
}

}  // namespace
