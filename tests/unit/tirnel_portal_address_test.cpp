#include <gtest/gtest.h>

#include "CObjDB.h"
#include "TirnelImpl_portal_login.h"
#include "custom_field_credentials.h"
#include "kovplatform/platform_error.h"
#include "portal_address.h"

namespace {

TEST(PortalAddress, FromUriAndIpv6Brackets) {
    struct Case {
        const char* uri;
        const char* portal;
    } cases[] = {
        {"https://portal.example.com/", "portal.example.com"},
        {"https://portal.example.com:4443/tavro", "portal.example.com:4443"},
        {"https://[fd00::1]:8443/x", "[fd00::1]:8443"},
        {"https://[fd00::1]", "[fd00::1]"},
        {"https://user@host.example:99?q", "host.example:99"},
        {"portal.example.com", "portal.example.com"},
        {"https:///path", ""},
        {"https://[not-v6]/", ""},
        {"https://host:port/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_portal_from_uri(c.uri), c.portal) << c.uri;
    EXPECT_EQ(kov_portal_bracket_ipv6("fd00::1"), "[fd00::1]");
    EXPECT_EQ(kov_portal_bracket_ipv6("[fd00::1]"), "[fd00::1]");
    EXPECT_EQ(kov_portal_bracket_ipv6("host:443"), "host:443");
    EXPECT_EQ(kov_portal_bracket_ipv6("a:b:c"), "a:b:c");
}

TEST(CustomField, LastCredentialWinsAndMalformedTextIsRefused) {
    auto values = kov_read_custom_field_credentials(
        "<pluginschema><credentials><credential><user>one</user><pass>p1</pass></credential>"
        "<credential other='x'><user>two</user><pass>p&amp;2</pass><note>n</note></credential></credentials>"
        "<user>ignored</user></pluginschema>");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[2].text, "two");
    EXPECT_EQ(values[3].kind, CustomFieldValue::Kind::Pass);
    EXPECT_EQ(values[3].text, "p&2");
    EXPECT_TRUE(kov_read_custom_field_credentials("<other><credentials/></other>").empty());
    EXPECT_THROW(kov_read_custom_field_credentials("<pluginschema><credentials>"), kovplatform::PlatformError);
    EXPECT_THROW(kov_read_custom_field_credentials("<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>"
                                                   "<pluginschema>&e;</pluginschema>x"),
                 kovplatform::PlatformError);
}

TEST(PortalRequest, EveryValueIsEscapedAndParses) {
    PortalRequestInputs in;
    in.portal = "p&<x>";
    in.user = "dom\\u<\"&>";
    in.password = "pw&'";
    in.path = "/state";
    in.new_password = "n<1";
    std::string text = kov_build_portal_request(in);
    EXPECT_NE(text.find("<user>dom\\u&lt;&quot;&amp;&gt;</user>"), std::string::npos);
    EXPECT_NE(text.find("<passwd>#pw&amp;'</passwd>"), std::string::npos);
    EXPECT_NE(text.find("<saved-passwd>pw&amp;'</saved-passwd><new-password>#n&lt;1</new-password></request>"),
              std::string::npos);
    CObjDB doc;
    ASSERT_TRUE(doc.SetDoc(text.c_str()));
    EXPECT_STREQ(doc.GetString("portal"), "p&<x>");
    EXPECT_STREQ(doc.GetString("portal-certificate-verification"), "yes");
    in = {};
    text = kov_build_portal_request(in);
    EXPECT_NE(text.find("<user></user><passwd>#</passwd>"), std::string::npos);
    EXPECT_EQ(text.find("new-password"), std::string::npos);
}

}  // namespace
