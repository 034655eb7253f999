// An agent's portal request read into the portal stage's inputs by the
// command channel's listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CObjDB.h"
#include "kov_util.h"
#include "service/kov_login_request.h"

namespace {

// Puts the elements into a portal request, parses it and reads the inputs from the document. The
// elements must be escaped already, as they are pasted in as markup.
KovLoginInputs read(const std::string& elements) {
    CObjDB document(nullptr);
    EXPECT_TRUE(document.SetDoc(("<request><type>portal</type>" + elements + "</request>").c_str()));
    return kov_login_inputs_from_request(document);
}

TEST(LoginRequest, PasswordsLoseTheirMarkerAndOtherSecretsKeepEveryCharacter) {
    // "#pw" shows that only one marker goes: passwd is sent as "##pw" and must give "#pw", while
    // saved-passwd is sent as "#pw" and must keep its #. The markup characters must survive
    // escaping and parsing, and the long value must not be cut.
    const std::vector<std::string> values = {"pw", "#pw", "& < > \" '", "]]><x>", std::string(1500, 'p')};
    for (const std::string& value : values) {
        const std::string escaped = kov_util_xml_escape(value.c_str());
        KovLoginInputs inputs = read("<passwd>#" + escaped + "</passwd><new-password>*" + escaped +
                                     "</new-password><saved-passwd>" + escaped + "</saved-passwd><proxypasswd>" +
                                     escaped + "</proxypasswd><token>" + escaped + "</token><prelogin-cookie>" +
                                     escaped + "</prelogin-cookie><user>" + escaped + "</user>");
        // Stops the test if an input is absent, because the lines below dereference them.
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
    KovLoginInputs inputs = read("<user></user><passwd>#</passwd><domain/><portal>p.test</portal>"
                                 "<select_gateway_ip>10.0.0.1</select_gateway_ip><use-ssl-tunnel>yes</use-ssl-tunnel>");
    EXPECT_FALSE(inputs.user);
    // An empty domain element may give either an absent or an empty input; both pass.
    EXPECT_FALSE(inputs.domain && !inputs.domain->empty());
    ASSERT_TRUE(inputs.password);
    // A marker with nothing behind it is a password that was given but is empty, unlike the empty
    // user element, which counts as absent.
    EXPECT_TRUE(inputs.password->empty());
    EXPECT_FALSE(inputs.savedPassword || inputs.newPassword || inputs.checkUpdate || inputs.proxy);
    EXPECT_EQ(inputs.portal, "p.test");
    EXPECT_EQ(inputs.selectGatewayIp, "10.0.0.1");
    EXPECT_EQ(inputs.useSslTunnel, "yes");
}

}  // namespace
