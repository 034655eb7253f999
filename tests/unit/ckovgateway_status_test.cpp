// The gateway-list document of the agent's status replies: its shape per
// network kind, the once-only texts, and gateway-controlled texts that stay
// well-formed XML (checked with xmllint) and reach the agent unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "CObjDB.h"
#include "conversation_test_support.h"
#include "kov_network_kind.h"
#include "kov_util.h"
#include "test_support.h"

namespace {

// Each test builds its own service and gateway list here, so texts consumed or gateways added in
// one test cannot reach another.
class GatewayStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The service and the fixture point at the same list. Code that goes through m_gwList
        // therefore sees the gateways a test adds through list_.
        f_.service->m_gwList = list_ = new CKovGatewayList(f_.service);
        list_->m_strUserName = "jane";
    }
    // The returned pointer is the very record the list now holds, so a test can change fields
    // after adding it and see them in the next Status() call.
    CKovGateway* Add(const char* host, const char* description, bool internal) {
        auto* gateway = new CKovGateway(f_.service, host);
        kov_strlcpy(gateway->m_szDescription, description, sizeof gateway->m_szDescription);
        gateway->m_bHostIsName = 1;
        gateway->m_nPriority = 1;
        if (internal)
            list_->AddInternalGateway(gateway);
        else
            list_->AddExternalGateway(gateway);
        return gateway;
    }
    // Asking for the status changes state, because the once-only texts are used up by the call
    // that reports them. Keep the result in a variable when several checks concern the same reply.
    std::string Status() {
        CString text;
        list_->AddGatewayStatus(text);
        return text.c_str();
    }
    kovtest::ConversationFixture f_;
    CKovGatewayList* list_ = nullptr;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The element tags counted below cannot overlap themselves.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(GatewayStatusTest, ShapePerNetworkKind) {
    Add("a.example", "A", false);
    Add("b.example", "B", false);
    list_->SetNetworkType(KOV_NETWORK_INTERNAL);
    std::string internal = Status();
    // rfind with position 0 can match only at the very start, so a result of 0 pins the whole
    // prefix: declaration, root attributes, marker and first entry, in that order.
    EXPECT_EQ(internal.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><gateway-list type=\"internal\" user=\"jane\">"
                             "<no-gateway>true</no-gateway><entry><gateway>a.example</gateway>",
                             0),
              0u)
        << internal;
    // Both gateways were added as external ones, and their entries say so even though the network
    // is internal. The element describes the gateway, not the network.
    EXPECT_EQ(count(internal, "<internal>no</internal>"), 2);
    EXPECT_EQ(count(internal, "<internal>yes</internal>"), 0);

    // External network, best gateway without a tunnel: the marker and then
    // every gateway, the best one included.
    list_->SetNetworkType(KOV_NETWORK_EXTERNAL);
    // The best gateway is set by hand because no discovery runs in this test.
    list_->m_pBestGateway = list_->GetExternalGateway(1);
    std::string external = Status();
    EXPECT_NE(external.find("type=\"external\""), std::string::npos);
    EXPECT_NE(external.find("<no-gateway>true</no-gateway><entry><gateway>a.example"), std::string::npos);
    // Exactly two entries for two gateways shows that the best one is neither dropped nor listed a
    // second time.
    EXPECT_EQ(count(external, "<entry>"), 2);
    EXPECT_EQ(count(external, "<tunnel>no</tunnel>"), 2);
    EXPECT_TRUE(external.ends_with("<authenticated>no</authenticated></entry></gateway-list>"));

    // For this network type the reply is an empty string, not a gateway-list element without
    // entries.
    list_->SetNetworkType(2);
    EXPECT_EQ(Status(), "");
}

TEST_F(GatewayStatusTest, OnceOnlyTextsAndAddressForms) {
    CKovGateway* gateway = Add("gw.example", "", false);
    // The record keeps this raw pointer, so the text is a heap copy made with kov_strdup and not a
    // string literal.
    gateway->m_pszHipNotification = kov_strdup("<notification>Update needed</notification>");
    f_.service->SetPreVpnConnectErrorMsg("script failed");
    // The two texts live in different places, the notification in the gateway and the script error
    // in the service. One status reply uses up both, so the first result must be saved before
    // asking again.
    std::string first = Status();
    EXPECT_NE(first.find("<gateway-hip-response>"), std::string::npos);
    EXPECT_NE(first.find("<pre-vpn-connect-error>script failed</pre-vpn-connect-error>"), std::string::npos);
    std::string second = Status();
    EXPECT_EQ(second.find("<gateway-hip-response>"), std::string::npos);
    EXPECT_EQ(second.find("pre-vpn-connect-error"), std::string::npos);

    // An IPv4 host on port 443 with IPv6 chosen is listed by its IPv6 host.
    gateway->m_bHostIsName = 0;
    gateway->m_nPort = 443;
    gateway->m_bUseIpv6 = 1;
    gateway->m_pszIPv6Host = kov_strdup("2001:db8::7");
    EXPECT_NE(Status().find("<gateway>2001:db8::7</gateway>"), std::string::npos);
    gateway->m_bLoggedIn = 1;
    ASSERT_EQ(gateway->SetAuthCookie("c00kie"), 1);
    gateway->m_bTunnelNeeded = 1;
    // This text field is what the reply shows as passwd-expire-days, so "12" has to appear there
    // unchanged.
    std::strcpy(gateway->m_szJnlpArg13, "12");
    std::string loggedIn = Status();
    EXPECT_NE(loggedIn.find("<allow-tunnel>yes</allow-tunnel><passwd-expire-days>12</passwd-expire-days>"),
              std::string::npos);
    EXPECT_NE(loggedIn.find("<authenticated>yes</authenticated>"), std::string::npos);
    // Being logged in is reported as a yes or no. The cookie itself must not leak into the
    // document.
    EXPECT_EQ(loggedIn.find("c00kie"), std::string::npos);
}

TEST_F(GatewayStatusTest, HostileTextsStayWellFormedAndUnchanged) {
    // The text closes its own element, opens another and starts a CDATA section that never ends.
    // Its "&amp;" must come back as those five characters, which fails if the ampersand itself is
    // not escaped.
    const char* description = "</description><x>&amp;\"'<![CDATA[";
    // The "]]>" would end a CDATA section early, so wrapping the text in one without further care
    // would break the document.
    const std::string location = "Zone <1> & \"two\" ]]> end";
    const std::string hip = "<notification>x</notification></gateway-hip-response><evil/>&";
    CKovGateway* gateway = Add("gw.example", description, false);
    gateway->m_strLocation = location.c_str();
    gateway->m_pszHipNotification = kov_strdup(hip.c_str());
    // The user name goes into an attribute, where an unescaped double quote would end the value.
    // That makes it a different case from the element texts above.
    list_->m_strUserName = "a\"b<c>&d";
    std::string text = Status();

    kovtest::TempDir dir;
    kovtest::write_file(dir.file("list.xml"), text);
    // An outside parser judges the syntax first, so a lenient CObjDB could not hide a malformed
    // document.
    EXPECT_EQ(kovtest::run_args({"xmllint", "--noout", dir.file("list.xml")}), 0) << text;

    CObjDB doc;
    // Well-formed output could still have altered or dropped characters. Reading it back with
    // CObjDB and comparing with the inputs rules that out.
    ASSERT_TRUE(doc.SetDoc(text.c_str())) << text;
    CObjIter entries;
    ASSERT_TRUE(entries.Init(doc.GetRootNode()));
    kov_obj* entry = nullptr;
    ASSERT_EQ(entries.NextNamed("entry", &entry), 0);
    EXPECT_STREQ(kov_obj_get_string(entry, "description", ""), description);
    EXPECT_EQ(std::string(kov_obj_get_string(entry, "location", "")), location);
    EXPECT_EQ(std::string(kov_obj_get_string(entry, "gateway-hip-response", "")), hip);
    EXPECT_STREQ(kov_obj_get_tag_attr(doc.GetRootNode(), "user"), "a\"b<c>&d");
}

}  // namespace
