// The portal's saved root CAs as the HTTPS requests to the portal and its
// gateways trust them: every certificate of "tca.cer" in the local folder,
// in order, or none at all when the file is missing, damaged, too large or
// a symbolic link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "kov_profile_trust.h"
#include "log_capture.h"
#include "scoped_state_dir.h"
#include "test_support.h"
#include "tls_peer.h"

namespace {

using kovtest::TestPki;

std::vector<std::string> subjects(const std::vector<kovplatform::Certificate>& roots) {
    std::vector<std::string> names;
    for (const kovplatform::Certificate& root : roots)
        names.push_back(root.subject());
    return names;
}

TEST(ProfileTrust, EveryCertificateOfTheSavedFileOrNone) {
    const TestPki& pki = TestPki::http_set();
    const std::string root = kovtest::read_file(pki.cert("root"));
    const std::string stranger = kovtest::read_file(pki.cert("stranger_ca"));
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::vector<std::string> subjects;
        const char* logged;  // a line of the log; empty: none asked for
    } const cases[] = {
        {"no file", std::nullopt, {}, ""},
        {"empty", "", {}, ""},
        {"two CAs", stranger + root, {"Kov Stranger CA", "Kov Test Root CA"}, ""},
        {"one damaged", stranger + damaged, {}, "cannot be read; none of it is trusted"},
        {"larger than a configuration carries",
         stranger + std::string(1u << 20, '\n'),
         {},
         "cannot be read (at most 1048576 bytes); none of it is trusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::ScopedStateDir dir;
        EXPECT_EQ(kov_profile_root_ca_path(), dir.file("tca.cer"));
        if (c.file)
            kovtest::write_file(dir.file("tca.cer"), *c.file);
        kovtest::LogCapture log(2);
        EXPECT_EQ(subjects(kov_profile_root_cas()), c.subjects);
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
        }
    }
}

TEST(ProfileTrust, ASymbolicLinkIsNotFollowed) {
    kovtest::ScopedStateDir dir;
    const std::string elsewhere = dir.file("elsewhere.pem");
    kovtest::write_file(elsewhere, kovtest::read_file(TestPki::http_set().cert("stranger_ca")));
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.file("tca.cer").c_str()), 0);
    EXPECT_TRUE(kov_profile_root_cas().empty());
}

}  // namespace
