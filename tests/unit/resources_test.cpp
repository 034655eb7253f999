/*
 * Checks the client's texts by their keys: the version has at least three numbers, the texts asked
 * for are there, certificate texts hold the words that get replaced, and an unknown key gives an
 * empty text. The keys are plain strings, so a renamed or mistyped one shows up as a failure here.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "kovplatform/resources.h"

using namespace kovplatform;

namespace {

TEST(Resources, VersionIsTheProjectVersion) {
    std::string version = resource_string("QvVersion");
    // Three dot-separated numbers at least, as CMake's project version.
    int numbers = 0;
    size_t at = 0;
    // Each pass takes one run of digits and the dot after it, and the first other character ends
    // the loop. "1.2.3-x" counts 3 and "1.2" counts 2, which fails. The casts are needed because
    // isdigit is undefined for negative char values.
    while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at]))) {
        while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])))
            ++at;
        ++numbers;
        if (at < version.size() && version[at] == '.')
            ++at;
    }
    EXPECT_GE(numbers, 3) << version;
    EXPECT_NE(resource_string("VersionInfo").find("_version_"), std::string::npos);
}

TEST(Resources, EveryKeyTheClientAsksForHasAText) {
    const char* keys[] = {"VersionInfo", "ShareTitle", "ShareDescription", "Authentication Failed",
                          "Collect Credential", "Gateway", "Username", "Password",
                          "Current password", "New password", "Confirm new password",
                          "UnmatchedPassword", "YourPasswordExpired", "YourPasswordInvalid",
                          "YourPasswordCannotBeChanged", "Error Details", "ClientCertDisplay"};
    for (const char* key : keys)
        EXPECT_FALSE(resource_string(key).empty()) << key;
    // The warnings name the server through "_s_", the error lines through "portal".
    EXPECT_NE(resource_string("ServerCertWarning1").find("_s_"), std::string::npos);
    EXPECT_NE(resource_string("ServerCertWarning2").find("_s_"), std::string::npos);
    const char* cert_keys[] = {"Cert Revocate Fail", "Cert Invalid", "Cert Revoked", "Cert Invalid CA",
                               "Cert CN Invalid", "Cert Expired", "Cert Not Yet Valid",
                               "Cert Dates Invalid", "Cert Wrong Usage"};
    for (const char* key : cert_keys)
        EXPECT_NE(resource_string(key).find("portal"), std::string::npos) << key;
}

TEST(Resources, UnknownKeyGivesAnEmptyText) {
    EXPECT_EQ(resource_string("NoSuchKey"), "");
    // An empty text alone does not tell an unknown key from a known one with nothing in it, so
    // presence is asked separately.
    EXPECT_FALSE(has_resource_string("NoSuchKey"));
    EXPECT_EQ(resource_string("username"), "") << "keys are case-sensitive";
    EXPECT_TRUE(has_resource_string("Username"));
}

}  // namespace
