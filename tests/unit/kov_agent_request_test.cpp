// Agent requests read by the command channel's listener: a connect's
// inputs, and the answer to a waiting gateway login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CObjDB.h"
#include "kov_util.h"
#include "service/kov_agent_request.h"

namespace {

// Wraps the given elements in a portal request, parses it with CObjDB and returns what the login
// reader makes of it. The elements go in as they are, so callers must escape special characters in
// values themselves. A parse failure is recorded as a test failure, but the reader still runs on
// the document.
KovLoginInputs read_login(const std::string& elements) {
    CObjDB document(nullptr);
    EXPECT_TRUE(document.SetDoc(("<request><type>portal</type>" + elements + "</request>").c_str()));
    return kov_login_inputs_from_request(document);
}

TEST(LoginRequest, PasswordsLoseTheirMarkerAndOtherSecretsKeepEveryCharacter) {
    // "#pw" starts with a marker character itself, so sent as "##pw" it must lose one '#' and no
    // more. The markup characters must survive escaping and parsing, and the 1500 characters would
    // show a cut at any shorter length.
    const std::vector<std::string> values = {"pw", "#pw", "& < > \" '", "]]><x>", std::string(1500, 'p')};
    for (const std::string& value : values) {
        const std::string escaped = kov_util_xml_escape(value.c_str());
        // The password carries '#' and the new password '*', so both marker characters are
        // covered. The other elements are sent bare: for the value "#pw" the saved password must
        // come back as "#pw", with its first character kept.
        KovLoginInputs inputs = read_login("<passwd>#" + escaped + "</passwd><new-password>*" + escaped +
                                     "</new-password><saved-passwd>" + escaped + "</saved-passwd><proxypasswd>" +
                                     escaped + "</proxypasswd><token>" + escaped + "</token><prelogin-cookie>" +
                                     escaped + "</prelogin-cookie><user>" + escaped + "</user>");
        // The checks below dereference these inputs, so a missing one has to end the test here.
        ASSERT_TRUE(inputs.password && inputs.newPassword && inputs.savedPassword && inputs.proxyPassword &&
                    inputs.token && inputs.preloginCookie)
            << value;
        EXPECT_EQ(inputs.password->text, value);
        EXPECT_EQ(inputs.newPassword->text, value);
        EXPECT_EQ(inputs.savedPassword->text, value);
        EXPECT_EQ(inputs.proxyPassword->text, value);
        EXPECT_EQ(inputs.token->text, value);
        EXPECT_EQ(inputs.preloginCookie->text, value);
        EXPECT_EQ(inputs.user, value);
    }
}

TEST(LoginRequest, AbsentOrEmptyElementsLeaveTheirInputAbsent) {
    // Three kinds of emptiness are mixed here: an element with no text, one holding the marker
    // alone, and a self-closed one.
    KovLoginInputs inputs = read_login("<user></user><passwd>#</passwd><domain/><portal>p.test</portal>"
                                 "<select_gateway_ip>10.0.0.1</select_gateway_ip><use-ssl-tunnel>yes</use-ssl-tunnel>");
    EXPECT_FALSE(inputs.user);
    // An absent domain and a present but empty one are both accepted.
    EXPECT_FALSE(inputs.domain && !inputs.domain->empty());
    // A lone marker gives a password that is present with no characters, which differs from a
    // request with no password element.
    ASSERT_TRUE(inputs.password);
    EXPECT_TRUE(inputs.password->empty());
    EXPECT_FALSE(inputs.savedPassword || inputs.newPassword || inputs.checkUpdate || inputs.proxy);
    EXPECT_EQ(inputs.portal, "p.test");
    EXPECT_EQ(inputs.selectGatewayIp, "10.0.0.1");
    EXPECT_EQ(inputs.useSslTunnel, "yes");
}


// Works as read_login does, but the caller picks the request type. Elements must already be
// escaped here too.
KovGatewayAnswer read_answer(const std::string& type, const std::string& elements) {
    CObjDB document(nullptr);
    EXPECT_TRUE(document.SetDoc(("<request><type>" + type + "</type>" + elements + "</request>").c_str()));
    return kov_gateway_answer_from_request(document);
}

TEST(GatewayAnswerRequest, MarkedSecretsLoseTheMarkerAndKeepEveryOtherCharacter) {
    const std::vector<std::string> values = {"pw", "#pw", "& < > \" '", "]]><x>", std::string(1500, 'p')};
    for (const std::string& value : values) {
        const std::string escaped = kov_util_xml_escape(value.c_str());
        // Here the new password is marked with '#' and the secure-id with '*'; the latter comes
        // back as challengeCode. The user, token and cookie have no marker and must keep a leading
        // '#'.
        KovGatewayAnswer answer = read_answer("invalid-gateway-credential",
                                       "<user>" + escaped + "</user><passwd>#" + escaped + "</passwd><new-password>#" +
                                           escaped + "</new-password><secure-id>*" + escaped +
                                           "</secure-id><token>" + escaped + "</token><prelogin-cookie>" + escaped +
                                           "</prelogin-cookie>");
        ASSERT_TRUE(answer.password && answer.newPassword && answer.challengeCode && answer.token &&
                    answer.preloginCookie)
            << value;
        EXPECT_EQ(answer.user, value);
        EXPECT_EQ(answer.password->text, value);
        EXPECT_EQ(answer.newPassword->text, value);
        EXPECT_EQ(answer.challengeCode->text, value);
        EXPECT_EQ(answer.token->text, value);
        EXPECT_EQ(answer.preloginCookie->text, value);
    }
}

TEST(GatewayAnswerRequest, ManualIsYesOnlyAndEmptyElementsStayAbsent) {
    // The comparison is exact and case-sensitive: "YES" counts as no, and so does a request
    // without the element.
    struct Case {
        const char* manual;
        bool expected;
    } cases[] = {{"<manual>yes</manual>", true}, {"<manual>no</manual>", false}, {"<manual>YES</manual>", false},
                 {"", false}};
    for (const Case& c : cases) {
        KovGatewayAnswer answer = read_answer("manual-gateway", std::string(c.manual) +
                                                             "<gateway>gw.test</gateway><user></user>"
                                                             "<user-profile-type>2</user-profile-type>"
                                                             "<new-password>#</new-password>");
        EXPECT_EQ(answer.manual, c.expected) << c.manual;
        EXPECT_EQ(answer.gateway, "gw.test");
        EXPECT_EQ(answer.userProfileType, "2");
        // The user element was sent empty and the other two were not sent at all; both situations
        // read as absent.
        EXPECT_FALSE(answer.user || answer.password || answer.challengeCode);
        ASSERT_TRUE(answer.newPassword);
        EXPECT_TRUE(answer.newPassword->empty()) << "the marker alone is no new password";
    }
}

}  // namespace
