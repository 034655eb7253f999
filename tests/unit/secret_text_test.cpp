// A secret a copied record carries: each copy owns its text, and the text a
// copy held is overwritten in place when it is replaced. A move leaves no
// copy behind, and the wipe reaches every byte a text's buffer holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kovplatform/secret_text.h"
#include "secret_residue.h"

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

// Short enough to live inside the string object itself.
const std::string kShortSecret = "pw-1234567890";

// What a move left: whether the source still holds the secret, and the
// text the target got.
struct Moved {
    bool source_holds;
    std::string landed;
};

template <typename Target, typename Source>
Moved moved_by_construction() {
    Source source(kShortSecret);
    Target target(std::move(source));
    return {kovtest::object_holds_secret(source, kShortSecret), target.text};
}

template <typename Target, typename Source>
Moved moved_by_assignment() {
    Source source(kShortSecret);
    Target target("old");
    target = std::move(source);
    return {kovtest::object_holds_secret(source, kShortSecret), target.text};
}

TEST(SecretText, MoveLeavesNoBytesInTheSource) {
    const struct {
        const char* name;
        Moved (*move)();
    } cases[] = {
        {"secret, constructed", moved_by_construction<KovSecretText, KovSecretText>},
        {"secret, assigned", moved_by_assignment<KovSecretText, KovSecretText>},
        {"copied secret, constructed", moved_by_construction<KovCopiedSecretText, KovCopiedSecretText>},
        {"copied secret, assigned", moved_by_assignment<KovCopiedSecretText, KovCopiedSecretText>},
        {"text given to the constructor", moved_by_construction<KovSecretText, std::string>},
        {"text given to the assignment", moved_by_assignment<KovSecretText, std::string>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Moved moved = c.move();
        EXPECT_EQ(moved.landed, kShortSecret);
        EXPECT_FALSE(moved.source_holds);
    }
}

TEST(SecretText, WipeReachesPastTheTextsEnd) {
    // A text cut short keeps the rest in its buffer, past its size.
    std::string text = kToken;
    const char* buffer = text.data();
    text.resize(1);
    kov_wipe_text(text);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(still_holds(buffer));

    std::vector<unsigned char> bytes(kToken.begin(), kToken.end());
    const char* held = reinterpret_cast<const char*>(bytes.data());
    bytes.resize(1);
    kov_wipe_text(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(still_holds(held));
}

}  // namespace
