// The platform's records that carry a password (a vault item, a proxy with
// Basic authentication): a move leaves no copy of the password in the
// record it came from, and a password replaced by a shorter one leaves none
// of its bytes behind.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "kovplatform/credential_vault.h"
#include "kovplatform/http_client.h"
#include "secret_residue.h"

namespace {

// Short enough to live inside the record's own string.
const std::string kPassword = "pw-1234567890";

template <typename Record>
Record record_with(std::string password) {
    if constexpr (std::is_same_v<Record, kovplatform::HttpProxy>)
        return Record("proxy.example", 3128, "alice", std::move(password));
    else
        return Record("Qv-Portal", "alice", std::move(password));
}

template <typename Record>
class PasswordHolder : public ::testing::Test {};

using Records = ::testing::Types<kovplatform::PasswordCredential, kovplatform::HttpProxy>;
TYPED_TEST_SUITE(PasswordHolder, Records);

TYPED_TEST(PasswordHolder, MoveLeavesNoPasswordInTheSource) {
    {
        TypeParam source = record_with<TypeParam>(kPassword);
        TypeParam target(std::move(source));
        EXPECT_EQ(target.password, kPassword);
        EXPECT_FALSE(kovtest::object_holds_secret(source, kPassword));
    }
    {
        TypeParam source = record_with<TypeParam>(kPassword);
        TypeParam target = record_with<TypeParam>("old");
        target = std::move(source);
        EXPECT_EQ(target.password, kPassword);
        EXPECT_FALSE(kovtest::object_holds_secret(source, kPassword));
    }
}

TYPED_TEST(PasswordHolder, ShorterPasswordLeavesNoneOfTheOldOne) {
    TypeParam held = record_with<TypeParam>(kPassword);
    const TypeParam shorter = record_with<TypeParam>("x");
    held = shorter;
    EXPECT_EQ(held.password, "x");
    EXPECT_FALSE(kovtest::object_holds_secret(held, kPassword));
}

}  // namespace
