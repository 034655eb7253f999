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
#include "damaged_copies.h"
#include "log_capture.h"
#include "notice_capture.h"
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
    const std::string both = stranger + root;
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::vector<std::string> subjects;
        const char* logged;  // a line of the log; empty: none asked for
        bool kept_aside;     // as damaged, with a notice
    } const cases[] = {
        {"no file", std::nullopt, {}, "", false},
        {"empty", "", {}, "", false},
        {"two CAs", both, {"Kov Stranger CA", "Kov Test Root CA"}, "", false},
        {"one damaged", stranger + damaged, {}, "cannot be read (it is not whole PEM certificates)", true},
        {"cut in the second CA", both.substr(0, stranger.size() + root.size() / 2), {},
         "cannot be read (it is not whole PEM certificates)", true},
        {"larger than a configuration carries",
         stranger + std::string(1u << 20, '\n'),
         {},
         "cannot be read (at most 1048576 bytes); none of it is trusted",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::ScopedStateDir dir;
        const std::string file = dir.file("tca.cer");
        EXPECT_EQ(kov_profile_root_ca_path(), file);
        if (c.file)
            kovtest::write_file(file, *c.file);
        kovtest::NoticeCapture notices;
        kovtest::LogCapture log(2);
        EXPECT_EQ(subjects(kov_profile_root_cas()), c.subjects);
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
        }
        if (c.kept_aside) {
            EXPECT_EQ(notices.take(), std::vector<std::string>{"the portal's saved root CA file " + file +
                                                               " cannot be read (it is not whole PEM "
                                                               "certificates); kept as " + file +
                                                               ".broken, and none of it is trusted"});
            EXPECT_EQ(kovtest::read_file(file + ".broken"), *c.file);
            EXPECT_FALSE(kovtest::file_exists(file));
            // The checks that load the file by its path find none.
            EXPECT_EQ(kov_profile_root_ca_path(), file);
            EXPECT_TRUE(notices.take().empty());
        } else {
            EXPECT_TRUE(notices.take().empty());
            EXPECT_EQ(kovtest::file_exists(file), c.file.has_value());
        }
    }
}

// A damaged file is kept aside by the first look at it, the path the TLS
// checks load as well; a later damage keeps a copy of its own, and with
// every name taken the notice says why it cannot be kept aside.
TEST(ProfileTrust, EachDamagedFileIsKeptAsideUnderANameOfItsOwn) {
    kovtest::ScopedStateDir dir;
    const std::string file = dir.file("tca.cer");
    const std::string root = kovtest::read_file(TestPki::http_set().cert("root"));
    kovtest::NoticeCapture notices;
    kovtest::write_file(file, root.substr(0, root.size() / 2));
    EXPECT_EQ(kov_profile_root_ca_path(), file);
    EXPECT_EQ(kovtest::read_file(file + ".broken"), root.substr(0, root.size() / 2));
    kovtest::write_file(file, root.substr(0, 40));
    EXPECT_TRUE(kov_profile_root_cas().empty());
    EXPECT_EQ(kovtest::read_file(file + ".broken-2"), root.substr(0, 40));
    EXPECT_EQ(notices.take().size(), 2u);

    const std::string last = kovtest::take_every_damaged_copy_name(file);
    kovtest::write_file(file, root.substr(0, 40));
    EXPECT_TRUE(kov_profile_root_cas().empty());
    EXPECT_EQ(notices.take(), std::vector<std::string>{"the portal's saved root CA file " + file +
                                                       " cannot be read (it is not whole PEM certificates); it "
                                                       "cannot be kept aside: no free name to keep the damaged "
                                                       "file " + file + " under (" + last +
                                                       " is taken), and none of it is trusted"});
    EXPECT_EQ(kovtest::read_file(file), root.substr(0, 40));
}

TEST(ProfileTrust, ASymbolicLinkIsNotFollowed) {
    kovtest::ScopedStateDir dir;
    const std::string elsewhere = dir.file("elsewhere.pem");
    kovtest::write_file(elsewhere, kovtest::read_file(TestPki::http_set().cert("stranger_ca")));
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.file("tca.cer").c_str()), 0);
    EXPECT_TRUE(kov_profile_root_cas().empty());
}

}  // namespace
