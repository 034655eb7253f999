// Gateway answer wrappers: status, Kerberos result and pre-login getters.
#include <gtest/gtest.h>

#include <string>

#include "CKovBaseResp.h"
#include "log_capture.h"

namespace {

// Reads small XML answers into a new wrapper for each table row and compares its getters with the
// row. One more object takes a broken document and a null one, while a log capture checks that the
// failure is reported without the document's text. The pre-login test then reads a full document
// and a sparse one, the second to show what the getters give for elements that are missing or
// empty.
TEST(CKovBaseResp, StatusAndKerberos) {
    struct Case {
        const char* text;
        bool success;
        // Presence and outcome differ: a krb-auth-status of 0 makes this true and krbSuccess
        // false.
        bool hasKrb;
        bool krbSuccess;
    } cases[] = {
        {"<prelogin-response><status>Success</status></prelogin-response>", true, false, false},
        {"<response status=\"success\"><x/></response>", true, false, false},
        {"<response status=\"SUCCESS\"><x/></response>", false, false, false},
        {"<r><status>Error</status><krb-auth-status>0</krb-auth-status></r>", false, true, false},
        {"<r><krb-auth-status>1</krb-auth-status></r>", false, true, true},
    };
    for (const Case& c : cases) {
        CKovBaseResp resp;
        // 0 means that the document could be read, also for a status of Error; IsSuccess judges
        // the content.
        ASSERT_EQ(resp.ParseResponse(c.text), 0) << c.text;
        EXPECT_EQ(resp.IsSuccess(), c.success) << c.text;
        EXPECT_EQ(resp.HasKrbAuthStatus(), c.hasKrb) << c.text;
        EXPECT_EQ(resp.IsKrbAuthSuccess(), c.krbSuccess) << c.text;
    }
    kovtest::LogCapture log(2);
    CKovBaseResp broken;
    // The root element stays open, so the parse fails with a password already in the text.
    EXPECT_EQ(broken.ParseResponse("<r><passwd>hunter2</passwd>"), -1);
    EXPECT_EQ(broken.ParseResponse(nullptr), -1);
    EXPECT_EQ(broken.GetStatus(), nullptr);
    EXPECT_TRUE(log.contains("Failed to parse response: ", 2));
    EXPECT_FALSE(log.contains("hunter2"));
}

TEST(CKovGWPreLoginResp, Getters) {
    CKovGWPreLoginResp resp;
    ASSERT_EQ(resp.ParseResponse("<prelogin-response><status>Success</status><saml-auth-status>1</saml-auth-status>"
                                 "<prelogin-cookie>pc</prelogin-cookie><krb-norm-username></krb-norm-username>"
                                 "<ccusername>cc-user</ccusername><autosubmit>true</autosubmit>"
                                 "<fall-back-to-portal-auth-on-auth-cookie-expiration>1"
                                 "</fall-back-to-portal-auth-on-auth-cookie-expiration></prelogin-response>"),
              0);
    EXPECT_EQ(resp.GetSamlAuthStatus(), 1);
    EXPECT_STREQ(resp.GetPreloginCookie(), "pc");
    EXPECT_STREQ(resp.GetCasAuth(), "no");
    EXPECT_STREQ(resp.GetCCUserName(), "cc-user") << "an empty Kerberos name falls back";
    EXPECT_TRUE(resp.IsAutoSubmit());
    EXPECT_TRUE(resp.IsFallBackToPortalAuth());
    EXPECT_EQ(resp.GetMsg(), nullptr);
    CKovGWPreLoginResp other;
    ASSERT_EQ(other.ParseResponse("<r><krb-auth-status>1</krb-auth-status><saml-auth-status/></r>"), 0);
    EXPECT_TRUE(other.IsAutoSubmit());
    // An element that is there but empty gives -1, not 0.
    EXPECT_EQ(other.GetSamlAuthStatus(), -1);
}

}  // namespace
