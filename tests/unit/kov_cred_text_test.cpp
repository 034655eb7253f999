#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kov_cred_text.h"

namespace {

TEST(CredText, PasswordElementsLoseTheirContent) {
    // A tag keeps its attributes and loses its content. The whole element name counts:
    // passwd-expire-days keeps its 5 although it begins with passwd. Without an end tag everything
    // after the start tag goes, and a start tag with no closing bracket is left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"<request><user>bob</user><pwd>s3cret</pwd></request>", "<request><user>bob</user><pwd></pwd></request>"},
        {"<passwd>#a</passwd><new-password>#b</new-password><secure-id>#c</secure-id><passcode>1</passcode>",
         "<passwd></passwd><new-password></new-password><secure-id></secure-id><passcode></passcode>"},
        {"<saved-passwd>x</saved-passwd><pwd>1</pwd><pwd>2</pwd>", "<saved-passwd></saved-passwd><pwd></pwd><pwd></pwd>"},
        {"<passwd type=\"x\">p&lt;q</passwd>", "<passwd type=\"x\"></passwd>"},
        {"<passwd-expire-days>5</passwd-expire-days><pwd/>", "<passwd-expire-days>5</passwd-expire-days><pwd/>"},
        {"<pwd>no end tag, all of it goes", "<pwd>"},
        {"<pwd", "<pwd"},
        {"no password here", "no password here"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_STREQ(kov_remove_password_from_xml(in).c_str(), out) << in;
    EXPECT_STREQ(kov_remove_password_from_xml(nullptr).c_str(), "");
}

TEST(CredText, XmlTextTest) {
    EXPECT_TRUE(kov_is_xml_text("<?xml version=\"1.0\"?><a/>"));
    EXPECT_TRUE(kov_is_xml_text(" \r\n\t<?xml version='1.0'?>"));
    EXPECT_FALSE(kov_is_xml_text("<a/>"));
    EXPECT_FALSE(kov_is_xml_text("<?xml"));
    EXPECT_FALSE(kov_is_xml_text(nullptr));
}

TEST(CredText, SplitDomainUser) {
    struct Case {
        const char* name;
        const char* domain;
        const char* user;
    };
    const Case cases[] = {
        {"corp\\alice", "corp", "alice"},
        {"alice", "", "alice"},
        {"corp\\", "corp", ""},
        {"a\\b\\c", "a", "b\\c"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Both buffers start with text in them, so a part that is missing from the name must be
        // written as an empty string, not left alone.
        char domain[256] = "junk", user[256] = "junk";
        kov_split_domain_user(c.name, domain, user);
        EXPECT_STREQ(domain, c.domain) << c.name;
        EXPECT_STREQ(user, c.user) << c.name;
    }
    // Each part has 300 characters for a buffer of 256, so each is cut by itself to 255 characters
    // and a terminator.
    std::string long_name = std::string(300, 'd') + "\\" + std::string(300, 'u');
    char domain[256], user[256];
    kov_split_domain_user(long_name.c_str(), domain, user);
    EXPECT_EQ(std::string(domain), std::string(255, 'd'));
    EXPECT_EQ(std::string(user), std::string(255, 'u'));
}

TEST(CredText, LocalTimeString) {
    std::string text = kov_get_local_time_string().c_str();
    // A 0 in the shape accepts any digit and every other character must match exactly, so the test
    // does not depend on the clock.
    const std::string shape = "00/00/0000 00:00:00";
    ASSERT_EQ(text.size(), shape.size()) << text;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == '0' ? isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i]) << text;
}

}  // namespace
