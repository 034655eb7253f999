// The saml-pre-login reply read for a sign-in in the browser, and the
// answers built from the result the user brings back.
#include <gtest/gtest.h>

#include <string>

#include "CObjDB.h"
#include "service/kov_sign_in.h"

namespace {

std::string b64(const std::string& text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    if (i < text.size()) {
        unsigned v = (unsigned char)text[i] << 16 | (i + 1 < text.size() ? (unsigned char)text[i + 1] << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

struct Read {
    bool ok;
    KovSignInAsk ask;
    std::string why;
};

Read read_reply(const std::string& elements) {
    CObjDB document(nullptr);
    Read r{};
    if (!document.SetDoc(("<response><type>saml-pre-login</type>" + elements + "</response>").c_str())) {
        ADD_FAILURE() << "reply does not parse: " << elements;
        return r;
    }
    r.ok = kov_sign_in_ask_from_reply(document.GetRootNode(), r.ask, r.why);
    return r;
}

TEST(KovSignIn, ReadsTheThreeKindsOfSignIn) {
    Read redirect = read_reply("<saml-auth-method>REDIRECT</saml-auth-method><saml-request>" +
                               b64("https://idp.test/sso?SAMLRequest=x") + "</saml-request>" +
                               "<saml-prelogin-portal>yes</saml-prelogin-portal>");
    ASSERT_TRUE(redirect.ok) << redirect.why;
    EXPECT_EQ(redirect.ask.url, "https://idp.test/sso?SAMLRequest=x");
    EXPECT_TRUE(redirect.ask.portal);
    EXPECT_FALSE(redirect.ask.cas);

    const std::string page = "<html><form method=\"POST\" action=\"https://idp.test/\"></form></html>";
    Read post = read_reply("<saml-auth-method>POST</saml-auth-method><saml-request>" + b64(page) +
                           "</saml-request><saml-prelogin-portal>no</saml-prelogin-portal><gateway>gw1</gateway>");
    ASSERT_TRUE(post.ok) << post.why;
    EXPECT_EQ(post.ask.binding, KovSignInBinding::Post);
    EXPECT_EQ(post.ask.page, page);
    EXPECT_FALSE(post.ask.portal);
    EXPECT_EQ(post.ask.gateway, "gw1");

    Read cas = read_reply("<cas-auth>yes</cas-auth><saml-request>" + b64("http://cas.test/login?service=1") +
                          "</saml-request>");
    ASSERT_TRUE(cas.ok) << cas.why;
    EXPECT_TRUE(cas.ask.cas);
    EXPECT_EQ(cas.ask.url, "http://cas.test/login?service=1");
}

TEST(KovSignIn, RefusesRequestsThatCannotBeFollowed) {
    const std::string cases[] = {
        "",                                                                  // no request
        "<saml-request></saml-request>",                                     // empty
        "<saml-request>not base64!</saml-request>",                          // not Base64
        "<saml-request>aHR0cHM6Ly9p=ZHA=</saml-request>",                    // fill inside
        "<saml-request>" + b64("ftp://idp.test/") + "</saml-request>",       // not http(s)
        "<saml-request>" + b64("https://idp.test/\x1b[2J") + "</saml-request>",  // control characters
        "<saml-request>" + b64("https://") + "</saml-request>",              // no host
        "<saml-request>" + b64(std::string(70000, 'a')) + "</saml-request>",  // too large
    };
    for (const std::string& elements : cases) {
        Read r = read_reply(elements);
        EXPECT_FALSE(r.ok) << elements.substr(0, 80);
        EXPECT_FALSE(r.why.empty());
    }
}

TEST(KovSignIn, AnswersCarryTheResult) {
    for (bool cas : {false, true}) {
        KovSignInResult result;
        result.cas = cas;
        result.user = "corp\\a<b";
        result.secret = "c&k";
        KovLoginInputs inputs;
        kov_sign_in_login_inputs(result, inputs);
        const KovLoginInputs::Secret& secret = cas ? inputs.token : inputs.preloginCookie;
        EXPECT_EQ(cas ? inputs.casAuthStatus : inputs.samlAuthStatus, "1");
        EXPECT_EQ(cas ? inputs.casUserName : inputs.samlUserName, "corp\\a<b");
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->text, "c&k");
        // Nothing of the other kind of sign-in.
        EXPECT_FALSE(cas ? inputs.samlAuthStatus || inputs.samlUserName || inputs.preloginCookie
                         : inputs.casAuthStatus || inputs.casUserName || inputs.token);
    }
    KovSignInResult cas;
    cas.cas = true;
    cas.user = "corp\\a<b";
    cas.secret = "c&k";
    const KovGatewayAnswer answer = kov_sign_in_gateway_answer(cas);
    EXPECT_FALSE(answer.manual);
    EXPECT_EQ(answer.casAuthStatus, "1");
    EXPECT_EQ(answer.casUserName, "corp\\a<b");
    ASSERT_TRUE(answer.token && answer.preloginCookie);
    EXPECT_EQ(answer.token->text, "c&k");
    EXPECT_EQ(answer.preloginCookie->text, "c&k");
    EXPECT_FALSE(answer.samlAuthStatus || answer.samlUserName || answer.password || answer.user);
}

}  // namespace
