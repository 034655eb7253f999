/*
 * Pins the text exchanged with a portal in both directions. For what is sent, it checks the
 * encoding of values, the order of the pre-login fields and the joined form. For what is received,
 * it feeds in answer fragments and expects -1, an empty string or false when the wanted piece is
 * absent or malformed.
 */
#include <gtest/gtest.h>

#include <string>

#include "form_fields_test_support.h"
#include "gateway_login_fields.h"
#include "portal/kov_portal_forms.h"

namespace {

// A second pass must change nothing: "100%" becomes "100%25", whose "%25" then counts as an escape
// and stays. A "+" stays too, so a raw plus cannot be told from an encoded space.
TEST(PortalForms, EncodesRawValuesOnceAndKeepsEncodedOnes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"Linux 6.1", "Linux+6.1"},
        {"a&b=c", "a%26b%3dc"},             // cannot add a field
        {"CORP%5calice", "CORP%5calice"},   // already encoded: not twice
        {"100%", "100%25"},                 // a lone "%" is not an escape
        {"%zz", "%25zz"},
        {"\xc3\xa9t\xc3\xa9", "%c3%a9t%c3%a9"},
        {"ab+cd", "ab+cd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(kov_form_encode_once(c.in), c.out);
        // Encoding is idempotent.
        EXPECT_EQ(kov_form_encode_once(kov_form_encode_once(c.in)), c.out);
    }
}

TEST(PortalForms, PreloginFieldsInOrderWithLongValuesUncut) {
    KovPreloginForm form;
    form.hostId = "id-1";
    form.osVersion = std::string(300, 'v');  // longer than any fixed buffer
    form.defaultBrowser = "";
    KovFormFields fields = kov_prelogin_fields(form);
    EXPECT_EQ(kovtest::field_names(fields), kovtest::kGatewayPreloginFields);
    EXPECT_EQ(fields[3].second, "WindowsUWP");
    EXPECT_EQ(fields[4].second.size(), 300u);
    // Appends one last field; the names compared above belong to a form without it.
    form.prelogon = true;
    EXPECT_EQ(kov_form_join(kov_prelogin_fields(form)).substr(0, 29), "tmp=tmp&clientVer=4100&host-i");
    EXPECT_EQ(kov_prelogin_fields(form).back(), (std::pair<std::string, std::string>("prelogon", "yes")));
}

// Blanks around the number are accepted and large values are capped, 99999999 becoming 36500. A
// minus sign, trailing letters or a missing end tag give -1.
TEST(PortalForms, PasswordExpiryDaysIsBoundedAndRefusesJunk) {
    struct Case {
        const char* answer;
        int days;
    } cases[] = {
        {"<a><password-exp-days>12</password-exp-days></a>", 12},
        {"<password-exp-days> 7 </password-exp-days>", 7},
        {"<password-exp-days>99999999</password-exp-days>", 36500},
        {"<password-exp-days>-3</password-exp-days>", -1},
        {"<password-exp-days>12x</password-exp-days>", -1},
        {"<password-exp-days>12", -1},
        {"<password-exp-days></password-exp-days>", -1},
        {"<a/>", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(kov_password_expiry_days(c.answer), c.days);
    }
}

TEST(PortalForms, AnswerPieces) {
    EXPECT_EQ(kov_krb_norm_username("<r><krb-norm-username>CORP\\bob</krb-norm-username></r>"), "CORP\\bob");
    EXPECT_EQ(kov_krb_norm_username("<krb-norm-username>bob"), "");
    EXPECT_TRUE(kov_starts_as_xml_document("\r\n  <?xml version=\"1.0\"?><a/>"));
    // Only white space may come before the XML declaration.
    EXPECT_FALSE(kov_starts_as_xml_document("<html><?xml version="));
    EXPECT_FALSE(kov_starts_as_xml_document(""));
}

}  // namespace
