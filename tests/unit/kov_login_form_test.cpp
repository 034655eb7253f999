// The one login form of the portal and the gateway: each login's fields in
// its wire order, fixed values, fields that go empty and fields that go only
// when set, values encoded once and never cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "form_fields_test_support.h"
#include "gateway_login_fields.h"
#include "kov_login_form.h"
#include "log_capture.h"

namespace {

using kovtest::field_names;
using kovtest::field_value;
using Names = std::vector<std::string>;

// Takes the names by value, so the caller's base list stays unchanged and can be extended again.
Names with(Names names, const Names& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

TEST(LoginForm, PortalFieldsInOrderWithOptionalTail) {
    KovLoginForm form(KovLogin::Portal);
    // The order of the Set calls has no effect on the form: host is set third here but goes last,
    // where the layout has it.
    form.Set("user", "alice").Set("passwd", std::string(4000, 'p')).Set("host", "portal.test");
    const Names base = {"user", "passwd", "inputStr", "ok", "clientVer", "portal-userauthcookie",
                        "portal-prelogonuserauthcookie", "clientos", "clientqvversion", "computer",
                        "os-version", "host-id", "prelogin-cookie", "ipv6-support", "serialno", "csc-digest",
                        "config-digest", "csc-support", "token", "host"};
    KovFormFields fields = form.Fields();
    EXPECT_EQ(field_names(fields), base);
    EXPECT_EQ(field_value(fields, "passwd").size(), 4000u);
    // Neither field was set: ok goes with its fixed value, while token goes with an empty one.
    EXPECT_EQ(field_value(fields, "ok"), "Login");
    EXPECT_EQ(field_value(fields, "token"), "");
    form.Set("new-passwd", "n%26w").Set("prelogon", "yes");
    fields = form.Fields();
    EXPECT_EQ(field_names(fields), with(base, {"new-passwd", "prelogon"}));
    EXPECT_EQ(field_value(fields, "new-passwd"), "n%26w");
    // "user=alice&passwd=" is 18 characters, so the first 43 hold 25 of the password's 4000.
    EXPECT_EQ(form.Join().substr(0, 43), "user=alice&passwd=" + std::string(25, 'p'));
}

TEST(LoginForm, GatewayFieldsInOrderWithTheirOwnFixedValues) {
    KovLoginForm form(KovLogin::Gateway);
    form.Set("user", "CORP%5calice").Set("passwd", "a&b=c").Set("computer", "Linux box");
    KovFormFields fields = form.Fields();
    EXPECT_EQ(field_names(fields), kovtest::kGatewayLoginFields);
    // The user already holds %5c and goes out unchanged, not as %255c. The raw password has its &
    // and = encoded, since they would otherwise split the body into wrong fields.
    EXPECT_TRUE(form.Join().starts_with(
        "prot=https:&server=&inputStr=&jnlpReady=jnlpReady&user=CORP%5calice&passwd=a%26b%3dc&computer=Linux+box&"));
    EXPECT_EQ(field_value(fields, "computer"), "Linux+box");
    // Fields that go only when set, each in its place; an empty value set
    // still goes.
    form.Set("authcookie", "").Set("mobile-id", "m1").Set("attempted-gws", "g1").Set("new-passwd", "n");
    fields = form.Fields();
    EXPECT_EQ(field_value(fields, "authcookie"), "");
    Names expected = with(kovtest::kGatewayLoginFields, {"attempted-gws", "new-passwd"});
    // The later place is filled first, so that 9 still counts from the unchanged list. In the
    // result authcookie is at 9, clientVer at 10 and mobile-id at 11; inserting authcookie first
    // would make this index 11.
    expected.insert(expected.begin() + 10, "mobile-id");  // after clientVer
    expected.insert(expected.begin() + 9, "authcookie");  // after direct
    EXPECT_EQ(field_names(fields), expected);
}

TEST(LoginForm, AFieldOutsideTheLayoutOrFixedIsLeftOutAndALaterValueReplaces) {
    kovtest::LogCapture log;
    KovLoginForm portal(KovLogin::Portal);
    // server is not in the portal's layout and ok is fixed, so both are refused with a log line,
    // and the chain goes on. The second host overwrites the first instead of adding another field.
    portal.Set("server", "gw.test").Set("ok", "Logout").Set("host", "one").Set("host", "two");
    KovFormFields fields = portal.Fields();
    // "<absent>" is what field_value gives for a name that is not in the list, which keeps it
    // apart from a field sent empty.
    EXPECT_EQ(field_value(fields, "server"), "<absent>");
    EXPECT_EQ(field_value(fields, "ok"), "Login");
    EXPECT_EQ(field_value(fields, "host"), "two");
    EXPECT_TRUE(log.contains("The portal login form has no field server to set; left out.\n"));
    EXPECT_TRUE(log.contains("The portal login form has no field ok to set; left out.\n"));
}

}  // namespace
