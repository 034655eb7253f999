/*
 * Checks the text handling around a portal login: the host taken from a URI, brackets for IPv6,
 * the credentials read from a custom XML field, and the inputs built for the login. Each function
 * is called directly with literal values, without a channel or service.
 */
#include <gtest/gtest.h>

#include "TirnelImpl_portal_login.h"
#include "custom_field_credentials.h"
#include "kovplatform/platform_error.h"
#include "portal_address.h"

namespace {

// An explicit port is kept, while scheme, user, path and query are dropped. An empty result is the
// refusal: no host, brackets around something that is not IPv6, or a port that is not a number.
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
    // Brackets are not added twice, so an address may pass through here again.
    EXPECT_EQ(kov_portal_bracket_ipv6("[fd00::1]"), "[fd00::1]");
    EXPECT_EQ(kov_portal_bracket_ipv6("host:443"), "host:443");
    // Several colons alone do not make an IPv6 address, so text that is not one stays as it is.
    EXPECT_EQ(kov_portal_bracket_ipv6("a:b:c"), "a:b:c");
}

TEST(CustomField, LastCredentialWinsAndMalformedTextIsRefused) {
    auto values = kov_read_custom_field_credentials(
        "<pluginschema><credentials><credential><user>one</user><pass>p1</pass></credential>"
        "<credential other='x'><user>two</user><pass>p&amp;2</pass><note>n</note></credential></credentials>"
        "<user>ignored</user></pluginschema>");
    // Both users and both passwords come back in document order; the note and the user outside
    // credentials do not. The last credential wins only for a caller that lets later values
    // replace earlier ones.
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[2].text, "two");
    EXPECT_EQ(values[3].kind, CustomFieldValue::Kind::Pass);
    EXPECT_EQ(values[3].text, "p&2");
    // A well-formed document with another root holds no credentials and is no error; text that
    // breaks off is one.
    EXPECT_TRUE(kov_read_custom_field_credentials("<other><credentials/></other>").empty());
    EXPECT_THROW(kov_read_custom_field_credentials("<pluginschema><credentials>"), kovplatform::PlatformError);
    EXPECT_THROW(kov_read_custom_field_credentials("<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>"
                                                   "<pluginschema>&e;</pluginschema>x"),
                 kovplatform::PlatformError);
}

// What the plug-in's login leaves out and what it always gives: an empty
// user is no user (single sign-on), the password always goes, a saved
// password and a new one only when there is one.
TEST(PortalLogin, InputsGiveWhatThePluginHolds) {
    PortalLoginCredential in;
    // The second argument becomes portalCertificateVerification, true giving "yes". The third,
    // left out here, decides allowCachedPortal.
    KovLoginInputs inputs = kov_plugin_login_inputs(std::move(in), true);
    EXPECT_FALSE(inputs.portal || inputs.user || inputs.savedUser || inputs.path || inputs.domain);
    ASSERT_TRUE(inputs.password);
    EXPECT_TRUE(inputs.password->empty());
    EXPECT_FALSE(inputs.savedPassword || inputs.newPassword);
    EXPECT_EQ(inputs.allowCachedPortal, "no");
    EXPECT_EQ(inputs.portalCertificateVerification, "yes");

    in = {};
    in.portal = "p.test";
    in.user = "dom\\u";
    in.password = "pw";
    in.path = "/state";
    inputs = kov_plugin_login_inputs(std::move(in), false);
    EXPECT_EQ(inputs.portal, "p.test");
    EXPECT_EQ(inputs.user, "dom\\u");
    // One user name fills both user and savedUser, and one password fills both password and
    // savedPassword.
    EXPECT_EQ(inputs.savedUser, "dom\\u");
    EXPECT_EQ(inputs.path, "/state");
    ASSERT_TRUE(inputs.password && inputs.savedPassword);
    EXPECT_EQ(inputs.password->text, "pw");
    EXPECT_EQ(inputs.savedPassword->text, "pw");
    EXPECT_FALSE(inputs.newPassword);
    EXPECT_EQ(inputs.portalCertificateVerification, "no");
    EXPECT_EQ(inputs.allowCachedPortal, "no");

    // A cached configuration on disk lets the stage stand in with it.
    inputs = kov_plugin_login_inputs({}, true, true);
    EXPECT_EQ(inputs.allowCachedPortal, "yes");
}

}  // namespace
