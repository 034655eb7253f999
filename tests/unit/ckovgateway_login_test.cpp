// The gateway login against a scripted transport: the fields of the
// pre-login, login, reconnect and configuration bodies, the JNLP table, the
// private headers of a failed login, the challenge round, the region rule
// under an injected clock, the bounded restart and the log without secrets.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gateway/CKovGateway.h"
#include "service/CKovMSService.h"
#include "conversation_test_support.h"
#include "gateway_login_fields.h"
#include "gateway/kov_gateway_clock.h"
#include "kov_server_msg.h"
#include "log_capture.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs the gateway login without a network. A test queues answers per path, and ScriptedService
// hands them out in order and records each request. Login then drives the gateway through its
// rounds, a second answer on one path serving the second round. Afterwards the recorded bodies are
// decoded into ordered name and value pairs and checked together with the state left in gateway,
// service and prompts. Other tests call the parser of one step directly, and several capture the
// log to look for a message or for secrets that must not be there.
std::string url_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            // Two hex digits make one byte, so %2F gives a slash. A sequence cut short at the end,
            // such as "a%2", fails the size check and stays as plain text.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A form body as name/value pairs in order (blank values kept).
Fields parse_form(const std::string& body) {
    Fields fields;
    size_t start = 0;
    // start may equal the size, for an empty body or after a trailing ampersand; the part is then
    // empty and adds no field.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        std::string part = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            // The split is at the first equals sign, so "a=b=c" gives the value "b=c". A part
            // without one is a name with a blank value.
            fields.emplace_back(url_decode(part.substr(0, eq)),
                                eq == std::string::npos ? "" : url_decode(part.substr(eq + 1)));
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return fields;
}

// Compared with the expected lists, this catches a field that is missing, added, doubled or moved.
std::vector<std::string> names(const Fields& fields) {
    std::vector<std::string> out;
    for (const auto& field : fields)
        out.push_back(field.first);
    return out;
}

// Gives the first field of that name. The marker for a missing field differs from an empty string,
// so a check for a blank value also proves that the field was sent.
std::string value(const Fields& fields, const std::string& name) {
    for (const auto& field : fields)
        if (field.first == name)
            return field.second;
    return "<absent>";
}


// One scripted answer: a body, or no answer with a private header.
struct Scripted {
    // Handed out with status 200 when neither of the two members below is set.
    std::string body;
    std::string privateHeader;  // non-empty: the transport reports it and gives no answer
    // Gives no answer and leaves the caller's status as it was.
    bool none = false;
};

// Recorded before the queue is looked at, so a request without a scripted answer shows up too. A
// null body is kept as an empty one.
struct Request {
    std::string path;
    std::string body;
};

// The service with its HTTPS transport replaced by queued answers per path.
class ScriptedService : public kovtest::ConversationService {
public:
    // Replaces the transport: records the request, takes the next answer for its path and turns it
    // into a status with a body or a null pointer. Server, port and the other connection arguments
    // are ignored, so answers depend on the path and on the order of calls.
    char* GetHttpResponse(void*, const char*, const char*, uint16_t, const char* path, const char* body, int, int,
                          int* status, unsigned char, unsigned char*, unsigned char*, unsigned char*,
                          CKovGateway* gateway, unsigned char) override {
        requests.push_back({path, body ? body : ""});
        // Indexing creates an empty queue for an unknown path, which then gives 404 like one that
        // is used up.
        auto& queue = answers[path];
        if (queue.empty()) {
            *status = 404;
            return nullptr;
        }
        // The answer is copied before pop_front destroys it, and taken out at once so that the
        // next call meets the next one.
        Scripted next = queue.front();
        queue.pop_front();
        if (!next.privateHeader.empty()) {
            *status = 512;
            // The service's own header handling runs here with the calling gateway, so what it
            // sets is in place before the caller sees the null answer.
            CheckPrivateHeader(next.privateHeader.c_str(), gateway);
            return nullptr;
        }
        if (next.none)
            return nullptr;
        *status = 200;
        // The copy includes the ending null and is made with new[]; no pointer to it is kept here,
        // so it belongs to the caller.
        char* copy = new char[next.body.size() + 1];
        std::memcpy(copy, next.body.c_str(), next.body.size() + 1);
        return copy;
    }
    // Keeps the order of sending: index 0 is the first round on that path, index 1 the second.
    std::vector<Fields> BodiesOf(const std::string& path) const {
        std::vector<Fields> out;
        for (const auto& request : requests)
            if (request.path == path)
                out.push_back(parse_form(request.body));
        return out;
    }
    // Answers that a login did not use stay queued for the next one in the same test, unless the
    // test clears them.
    std::map<std::string, std::deque<Scripted>> answers;
    std::vector<Request> requests;
};

// The conversation fixture with the scripted service in place.
using LoginFixture = kovtest::WiredService<ScriptedService>;

// The index in the vector is the argument's position, so the cookie goes at index 1. The texts go
// in as they are, without XML escaping.
std::string jnlp(const std::vector<std::string>& arguments) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><jnlp><application-desc>";
    for (const auto& argument : arguments)
        text += "<argument>" + argument + "</argument>";
    return text + "</application-desc></jnlp>";
}

// Holds no region, connected address or portal fallback, so the login goes on to its next request.
const char kPreloginOk[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><prelogin-response><status>Success</status>"
    "<authentication-message>Enter login credentials</authentication-message>"
    "<username-label>Username</username-label><password-label>Password</password-label>"
    "</prelogin-response>";

const char kCookie[] = "c0ffee0123456789c0ffee0123456789";

// Carries the two markers RetrieveChallenge looks for. Neither text may hold a double quote, which
// would end the value early.
std::string challenge_page(const std::string& input, const std::string& message) {
    return "<html><body><script>var respStatus = \"Challenge\";\nvar respMsg = \"" + message +
           "\";\nthisForm.inputStr.value = \"" + input + "\";\n</script></body></html>";
}

class GatewayLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.service->m_portal.SetStatus(1);
        f_.service->SetUserNames("alice", "");
        f_.service->SetUserName("alice");
        // This is the URL-encoded form: the plus stands for a blank, and the requests decode to
        // "portal pw".
        f_.service->SetPassword("portal+pw");
        gw_.m_pszRemoteHost = kov_strdup("gw.test");
        gw_.m_pszServerName = kov_strdup("gw.test");
        gw_.m_bHostIsName = 1;
        gw_.m_nPort = 4443;
        // Set by hand together with the certificate flags, as the scripted transport makes no TLS
        // connection.
        gw_.m_bProbed = 1;
        gw_.m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
        // Not 0, which the one-time password test uses for a manual-only gateway.
        gw_.m_nPriority = 1;
        kov_strlcpy(gw_.m_szDescription, "gw-one", sizeof gw_.m_szDescription);
    }
    // The clock is shared by the whole program, so an injected one would otherwise stay in place
    // for later tests.
    void TearDown() override { kov_gateway_set_clock(nullptr); }
    void Answer(const std::string& path, const std::string& body) { f_.service->answers[path].push_back({body, ""}); }
    // A non-empty header decides the answer, so the body stays blank and is not used.
    void Header(const std::string& path, const std::string& header) {
        f_.service->answers[path].push_back({"", header});
    }
    bool Login() { return gw_.RetrieveGatewayInfoWithSession(false); }
    // A password login that succeeds at once; the fields of its request.
    Fields PasswordLogin() {
        Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
        // Position 1 is the cookie, 2 the text kept as it is, 3 the portal and 7 the domain.
        Answer("/ssl-vpn/login.esp", jnlp({"(null)", kCookie, "arg2", "portal.test", "", "", "", "CORP"}));
        EXPECT_TRUE(Login());
        auto login = f_.service->BodiesOf("/ssl-vpn/login.esp");
        EXPECT_EQ(login.size(), 1u);
        // EXPECT_EQ does not stop the function, so an empty list is handled here before index 0 is
        // read.
        return login.empty() ? Fields{} : login[0];
    }

    LoginFixture f_;
    // Declared after f_ because it is built with the service; members are destroyed in reverse, so
    // the gateway goes first.
    CKovGateway gw_{f_.service, "gw.test"};
};

TEST_F(GatewayLoginTest, PasswordLoginSendsTheFieldsInOrderAndKeepsTheCookie) {
    const Fields login = PasswordLogin();
    auto prelogin = f_.service->BodiesOf("/ssl-vpn/prelogin.esp");
    ASSERT_EQ(prelogin.size(), 1u);
    // The comparison covers the order as well as the names.
    EXPECT_EQ(names(prelogin[0]), kovtest::kGatewayPreloginFields);
    EXPECT_EQ(value(prelogin[0], "clientVer"), "4100");
    EXPECT_EQ(value(prelogin[0], "clientos"), "WindowsUWP");

    EXPECT_EQ(names(login), kovtest::kGatewayLoginFields);
    EXPECT_EQ(value(login, "prot"), "https:");
    EXPECT_EQ(value(login, "server"), "gw.test");
    EXPECT_EQ(value(login, "user"), "alice");
    EXPECT_EQ(value(login, "passwd"), "portal pw");  // URL-encoded as the service keeps it
    EXPECT_EQ(value(login, "selection-type"), "auto");
    EXPECT_EQ(value(login, "connect-method"), "user-logon");
    EXPECT_EQ(value(login, "gw"), "gw-one");
    EXPECT_EQ(value(login, "gateway-name"), "gw-one");

    EXPECT_EQ(gw_.m_bLoggedIn, 1);
    KovPlainCookie cookie;
    // The cookie is read through a holder that GetAuthCookie fills, not from a plain member of the
    // gateway.
    ASSERT_TRUE(gw_.GetAuthCookie(cookie));
    EXPECT_STREQ(cookie.text, kCookie);
    EXPECT_STREQ(gw_.m_pszJnlpArg2, "arg2");
    EXPECT_STREQ(gw_.m_pszPortal, "portal.test");
    EXPECT_STREQ(gw_.m_szDomainRaw, "CORP");
    EXPECT_STREQ(gw_.m_strAuthMessage.c_str(), "Enter login credentials");
}

TEST_F(GatewayLoginTest, RawValuesGoEncodedOnceAndAddNoField) {
    // Sent raw, this text would split at the ampersand into "gw one" and an additional field x
    // with "1/2". The name list would then differ.
    kov_strlcpy(gw_.m_szDescription, "gw one&x=1/2", sizeof gw_.m_szDescription);
    const Fields login = PasswordLogin();
    EXPECT_EQ(names(login), kovtest::kGatewayLoginFields);
    EXPECT_EQ(value(login, "gw"), "gw one&x=1/2");
    EXPECT_EQ(value(login, "gateway-name"), "gw one&x=1/2");
    EXPECT_EQ(value(login, "passwd"), "portal pw");  // kept encoded: not encoded twice
}

TEST_F(GatewayLoginTest, JnlpArgumentsByPosition) {
    // Text or "name" attribute; positions not listed are ignored.
    std::string doc = "<?xml version=\"1.0\"?><jnlp><application-desc>"
                      "<argument>(null)</argument><argument name=\"" + std::string(kCookie) + "\"/>"
                      "<argument>second</argument><argument>portal.test</argument>"
                      "<argument>4</argument><argument>5</argument><argument>6</argument>"
                      "<argument>DOM</argument><argument>8</argument><argument>9</argument>"
                      "<argument>10</argument><argument>11</argument><argument>tunnel</argument>"
                      "<argument>" + std::string(40, 'x') + "</argument><argument>14</argument>"
                      "<argument>10.1.2.3</argument><argument>portal-cookie</argument>"
                      "<argument>prelogon-cookie</argument><argument>fd00::5</argument><argument>19</argument>"
                      "<argument>no</argument><argument>Berlin</argument>"
                      "</application-desc></jnlp>";
    // The user name must be set before the parse: the portal cookie at position 16 is looked up
    // under "alice" below.
    gw_.UpdateUserName("alice", "alice");
    ASSERT_TRUE(gw_.ParseJnlpCfgIntoGatewayItem(doc.c_str()));
    EXPECT_EQ(gw_.m_bLoggedIn, 1);
    KovPlainCookie cookie;
    ASSERT_TRUE(gw_.GetAuthCookie(cookie));
    EXPECT_STREQ(cookie.text, kCookie);
    EXPECT_STREQ(gw_.m_pszJnlpArg2, "second");
    EXPECT_STREQ(gw_.m_pszPortal, "portal.test");
    EXPECT_STREQ(gw_.m_szDomain, "DOM");
    EXPECT_EQ(gw_.m_bTunnelNeeded, 1);
    // Position 13 holds 40 letters, of which 31 are kept.
    EXPECT_EQ(std::string(gw_.m_szJnlpArg13), std::string(31, 'x'));
    EXPECT_STREQ(gw_.m_strPreferredIP.c_str(), "10.1.2.3");
    EXPECT_STREQ(gw_.m_strPreferredIPv6.c_str(), "fd00::5");
    // The "no" at position 20 is stored as 2; a word it does not know is logged further down.
    EXPECT_EQ(f_.service->GetManagedStatus(), 2);
    EXPECT_STREQ(gw_.m_strLocation.c_str(), "Berlin");
    CString saved;
    // The two portal cookies end up in the service, not in the gateway that parsed them.
    EXPECT_TRUE(f_.service->GetPortalUserAuthCookie("alice", saved));
    EXPECT_STREQ(saved.c_str(), "portal-cookie");
    CString prelogon;
    EXPECT_TRUE(f_.service->UnserializePortalPrelogonAuthCookie(prelogon));
    EXPECT_STREQ(prelogon.c_str(), "prelogon-cookie");

    struct Refused {
        const char* name;
        std::string text;
        const char* log;
    };
    // The first row wraps a complete login document with a cookie in a page: the closing html tag
    // alone must get it refused.
    const Refused refused[] = {
        {"html page", "<html><body>" + jnlp({"(null)", kCookie}) + "</html>", "Found </html> tag."},
        {"not xml", "garbage <<<", "objdb.SetDoc() failed"},
        {"no application-desc", "<?xml version=\"1.0\"?><jnlp><information/></jnlp>", "application-desc"},
    };
    for (const Refused& r : refused) {
        // A new capture per row, so that a message from an earlier row cannot satisfy the check.
        kovtest::LogCapture log;
        EXPECT_FALSE(gw_.ParseJnlpCfgIntoGatewayItem(r.text.c_str())) << r.name;
        EXPECT_TRUE(log.contains(r.log)) << r.name;
    }
    EXPECT_FALSE(gw_.ParseJnlpCfgIntoGatewayItem(nullptr));

    // Without argument 1 (fewer than two arguments, or empty) there is no
    // cookie: the gateway is not logged in.
    for (const std::string& text : {jnlp({"(null)"}), jnlp({"(null)", ""})}) {
        kovtest::LogCapture log;
        EXPECT_TRUE(gw_.ParseJnlpCfgIntoGatewayItem(text.c_str()));
        // The parse returns true although there is no cookie, so its result alone does not mean a
        // login. The flag was 1 from the first document and must go back to 0.
        EXPECT_EQ(gw_.m_bLoggedIn, 0) << text;
    }
    {
        kovtest::LogCapture log;
        // The twenty arguments before it put "maybe" at position 20, that of the managed status;
        // the empty one at position 2 brings the second message.
        EXPECT_TRUE(gw_.ParseJnlpCfgIntoGatewayItem(jnlp({"(null)", kCookie, "", "", "", "", "", "", "", "", "", "",
                                                          "", "", "", "", "", "", "", "", "maybe"})
                                                        .c_str()));
        EXPECT_TRUE(log.contains("Unknonwn managed status maybe"));
        EXPECT_TRUE(log.contains("the #2 argument is NULL."));
    }
}

TEST_F(GatewayLoginTest, LoginAnswerWithoutCookieFails) {
    Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
    Answer("/ssl-vpn/login.esp", jnlp({"(null)"}));
    // The document itself is well formed; what makes the login fail is the missing argument 1.
    EXPECT_FALSE(Login());
    EXPECT_EQ(gw_.m_bLoggedIn, 0);
    EXPECT_FALSE(gw_.HasAuthCookie());
}

TEST_F(GatewayLoginTest, PrivateHeadersOfAFailedLogin) {
    // auth-failed: the user is asked, the next round sends the answer.
    f_.agent.dispatch = true;
    f_.agent.scriptUser = "bob";
    f_.agent.scriptPassword = "typed pw";
    // One pre-login answer serves both rounds; another pre-login request would find the queue
    // empty and get 404.
    Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
    Header("/ssl-vpn/login.esp", "auth-failed");
    Answer("/ssl-vpn/login.esp", jnlp({"(null)", kCookie}));
    ASSERT_TRUE(Login());
    auto login = f_.service->BodiesOf("/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 2u);
    // The first round uses the name from SetUp, the second the one typed at the prompt.
    EXPECT_EQ(value(login[0], "user"), "alice");
    EXPECT_EQ(value(login[1], "user"), "bob");
    EXPECT_EQ(value(login[1], "passwd"), "typed pw");
    EXPECT_EQ(names(login[1]), kovtest::kGatewayLoginFields);
    ASSERT_FALSE(f_.agent.prompts.empty());
    // rfind with start 0 can match at the beginning alone, so this is a test for the prefix.
    EXPECT_EQ(f_.agent.prompts[0].rfind("gateway:", 0), 0u);
}

TEST_F(GatewayLoginTest, RejectedPortalCookieSendsTheUserBackToThePortal) {
    const char* fallback =
        "<?xml version=\"1.0\"?><prelogin-response><status>Success</status>"
        "<fall-back-to-portal-auth-on-auth-cookie-expiration>1</fall-back-to-portal-auth-on-auth-cookie-expiration>"
        "</prelogin-response>";
    f_.service->SetPortalUserAuthCookie("alice", "stale-cookie");
    Answer("/ssl-vpn/prelogin.esp", fallback);
    Header("/ssl-vpn/login.esp", "auth-failed-invalid-cookie");
    EXPECT_FALSE(Login());
    // The agent must have been told to go back to the portal; a failed login by itself would not
    // show that.
    EXPECT_NE(f_.agent.LastReply("force-portal"), "");
    CString cookie;
    // Holds whether the cookie was removed or replaced by another one.
    EXPECT_FALSE(f_.service->GetPortalUserAuthCookie("alice", cookie) && cookie == "stale-cookie");
    auto login = f_.service->BodiesOf("/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(value(login[0], "portal-userauthcookie"), "stale-cookie");
    EXPECT_EQ(value(login[0], "passwd"), "") << "fallback-to-portal gateways get no password";

    // Without any portal cookie the login never goes out.
    f_.service->requests.clear();
    Answer("/ssl-vpn/prelogin.esp", fallback);
    EXPECT_FALSE(Login());
    EXPECT_TRUE(f_.service->BodiesOf("/ssl-vpn/login.esp").empty());
}

TEST_F(GatewayLoginTest, PrivateHeaderFlags) {
    // Each header ends the login (the prompt is cancelled) with its flag set.
    f_.agent.dispatch = true;
    f_.agent.answerYes = false;
    // The lambdas capture by reference and run after the login, so they read the flag as the
    // header left it.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"auth-failed-password-empty", [&] { return gw_.m_bAuthFailedPasswordEmpty == 1; }},
        {"invalid-license", [&] { return gw_.m_bInvalidLicense; }},
        {"invalid-client-certificate", [&] { return !gw_.m_bClientCertValid; }},
        {"device-quarantined", [&] { return f_.service->IsQuarantineBlock(); }},
    };
    for (const auto& [header, check] : cases) {
        f_.service->requests.clear();
        // Each case starts again with the password of SetUp, whatever the failed login before it
        // did to the stored one.
        f_.service->SetPassword("portal+pw");
        Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
        Header("/ssl-vpn/login.esp", header);
        EXPECT_FALSE(Login()) << header;
        EXPECT_TRUE(check()) << header;
    }
}

TEST_F(GatewayLoginTest, ChallengeAnsweredThroughThePrompt) {
    f_.agent.dispatch = true;
    f_.agent.challengeCode = "123 456";
    Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
    // The slash and the equals sign in the input string show that it survives encoding and
    // decoding unchanged.
    Answer("/ssl-vpn/login.esp", challenge_page("state/abc=", "Enter the token code"));
    Answer("/ssl-vpn/login.esp", jnlp({"(null)", kCookie}));
    ASSERT_TRUE(Login());
    ASSERT_FALSE(f_.agent.prompts.empty());
    EXPECT_EQ(f_.agent.prompts.back(), "challenge:Enter the token code");
    auto login = f_.service->BodiesOf("/ssl-vpn/login.esp");
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(value(login[0], "inputStr"), "");
    EXPECT_EQ(value(login[1], "inputStr"), "state/abc=");
    // The typed code takes the place of the password, and its blank must come through too.
    EXPECT_EQ(value(login[1], "passwd"), "123 456");
    EXPECT_EQ(names(login[1]), kovtest::kGatewayLoginFields);
    EXPECT_EQ(f_.service->GetInputStr(), "") << "the input string goes with the round that sent it";
}

TEST_F(GatewayLoginTest, ReconnectPageLeadsToTheReconnectRequest) {
    Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
    // This page, with its meta element and no body, is neither a challenge nor a login document;
    // it sends the gateway on to reconnect.esp.
    Answer("/ssl-vpn/login.esp",
           "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" /></head></html>");
    Answer("/ssl-vpn/reconnect.esp", jnlp({"(null)", kCookie}));
    ASSERT_TRUE(Login());
    auto reconnect = f_.service->BodiesOf("/ssl-vpn/reconnect.esp");
    ASSERT_EQ(reconnect.size(), 1u);
    EXPECT_EQ(names(reconnect[0]), kovtest::kGatewayReconnectFields);
    // The reconnect body uses names of its own: protocol and host where the login has prot and
    // server.
    EXPECT_EQ(value(reconnect[0], "protocol"), "https:");
    EXPECT_EQ(value(reconnect[0], "host"), "gw.test");
}

TEST_F(GatewayLoginTest, UnexpectedAnswersFailCleanly) {
    struct Case {
        const char* name;
        std::string prelogin;
        std::string login;
        const char* log;
    };
    // An empty login text means that no login answer is queued, as those two rows must fail at the
    // pre-login.
    const Case cases[] = {
        {"pre-login not xml", "<html>" + std::string(300, 'z') + "</html>", "", "Pre-login response is not XML"},
        {"pre-login broken xml", "<?xml version=\"1.0\"?><prelogin-response><status>", "", "Failed to parse response"},
        {"login not xml", kPreloginOk, "Welcome!", "unexpected response from gateway"},
    };
    for (const Case& c : cases) {
        f_.service->requests.clear();
        // Drops what an earlier case left unused; it would be handed out before this case's own
        // answers.
        f_.service->answers.clear();
        Answer("/ssl-vpn/prelogin.esp", c.prelogin);
        if (!c.login.empty())
            Answer("/ssl-vpn/login.esp", c.login);
        kovtest::LogCapture log;
        EXPECT_FALSE(Login()) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
        for (const std::string& line : log.messages()) {
            if (line.find(c.log) != std::string::npos) {
                // The first row sends 300 letters z, so a log line quoting over 100 characters of
                // the answer could hold 101 in a row.
                EXPECT_EQ(line.find(std::string(101, 'z')), std::string::npos) << "at most 100 characters: " << line;
            }
        }
    }
}

TEST_F(GatewayLoginTest, AnswersWithoutALoginDocumentRestartABoundedNumberOfTimes) {
    // Ten rounds are queued, more than the login may use. An unbounded restart would send all ten
    // pre-logins, and the check for fewer than ten would fail.
    for (int i = 0; i < 10; ++i) {
        Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
        Answer("/ssl-vpn/login.esp", "<?xml version=\"1.0\"?><other/>");
    }
    EXPECT_FALSE(Login());
    const size_t prelogins = f_.service->BodiesOf("/ssl-vpn/prelogin.esp").size();
    // At least one restart must happen; the exact limit is left open between 2 and 9 pre-logins.
    EXPECT_GT(prelogins, 1u);
    EXPECT_LT(prelogins, 10u);
}

// Kept outside the fixture because the clock is set as a plain function pointer, which cannot
// carry state.
int64_t g_fake_now = 0;
int64_t fake_now() {
    return g_fake_now;
}

TEST_F(GatewayLoginTest, RegionRuleUnderAnInjectedClock) {
    kov_gateway_set_clock(&fake_now);
    const std::string eu =
        "<?xml version=\"1.0\"?><prelogin-response><status>Success</status><region>EU</region></prelogin-response>";
    f_.service->SetRegionCode("US");
    f_.service->m_portal.SetRegionChangeTime(0);
    // Cleared first, so that a set event can come from this login alone.
    f_.service->m_hNetworkDiscoverEvent->reset();

    // Long after the last change: the region is taken and a new discovery
    // starts instead of the login.
    g_fake_now = 100000;
    Answer("/ssl-vpn/prelogin.esp", eu);
    // False does not mean a failure here: the set event and the missing login request show that
    // the gateway stepped aside for the discovery.
    EXPECT_FALSE(Login());
    EXPECT_TRUE(f_.service->m_hNetworkDiscoverEvent->is_set());
    EXPECT_STREQ(f_.service->GetRegionCode().c_str(), "EU");
    EXPECT_EQ(f_.service->m_portal.RegionChangeTime(), 100000);
    EXPECT_TRUE(f_.service->BodiesOf("/ssl-vpn/login.esp").empty());

    // Within 30 minutes of it: saved, but the login goes on.
    f_.service->m_hNetworkDiscoverEvent->reset();
    // Back to US, so that the EU in the next answer counts as a change again.
    f_.service->SetRegionCode("US");
    // Exactly 1800 seconds after the recorded change, the edge of the 30 minutes, and still
    // counted as within them.
    g_fake_now = 100000 + 1800;
    Answer("/ssl-vpn/prelogin.esp", eu);
    Answer("/ssl-vpn/login.esp", jnlp({"(null)", kCookie}));
    EXPECT_TRUE(Login());
    EXPECT_FALSE(f_.service->m_hNetworkDiscoverEvent->is_set());
    EXPECT_STREQ(f_.service->GetRegionCode().c_str(), "EU");
    // The time moves on although no discovery started, so the next 30 minutes count from 101800
    // and not from 100000.
    EXPECT_EQ(f_.service->m_portal.RegionChangeTime(), 101800);
}

TEST_F(GatewayLoginTest, ChangedConnectedAddressAsksForOneRediscovery) {
    const std::string moved =
        "<?xml version=\"1.0\"?><prelogin-response><status>Success</status><connected-ip>10.0.0.9</connected-ip>"
        "</prelogin-response>";
    f_.service->m_hNetworkDiscoverEvent->reset();
    Answer("/ssl-vpn/prelogin.esp", moved);
    // The address is new to this gateway, so the pass ends before the login request.
    EXPECT_FALSE(Login());
    EXPECT_TRUE(f_.service->m_hNetworkDiscoverEvent->is_set());
    EXPECT_TRUE(f_.service->BodiesOf("/ssl-vpn/login.esp").empty());

    // The next pass meets the same address: no second rediscovery, the
    // login goes on.
    f_.service->m_hNetworkDiscoverEvent->reset();
    // The same answer and the same gateway object: the address met on the first pass has to be
    // remembered for this one to go through.
    Answer("/ssl-vpn/prelogin.esp", moved);
    Answer("/ssl-vpn/login.esp", jnlp({"(null)", kCookie}));
    EXPECT_TRUE(Login());
    EXPECT_FALSE(f_.service->m_hNetworkDiscoverEvent->is_set());
}

// A gateway asks for a one-time password (a prompt, and the gateway marked
// as an OTP gateway) where the portal says so for its kind: a manual-only
// gateway, or a gateway of the network it is reached from.
TEST_F(GatewayLoginTest, OneTimePasswordGatewaysAskForAPrompt) {
    struct Case {
        const char* what;
        int priority;
        int network;
        // Rows that expect no prompt have switches for other kinds turned on. Priority 0 with both
        // the external and the internal one set still gives none, since the manual switch alone
        // counts there.
        bool manualOtp, externalOtp, internalOtp;
        bool prompt;
    } cases[] = {
        {"manual only with OTP for manual gateways", 0, KOV_NETWORK_EXTERNAL, true, false, false, true},
        {"manual only without it", 0, KOV_NETWORK_EXTERNAL, false, true, true, false},
        {"external with OTP for external gateways", 1, KOV_NETWORK_EXTERNAL, false, true, false, true},
        {"external with OTP for internal gateways only", 1, KOV_NETWORK_EXTERNAL, false, false, true, false},
        {"internal with OTP for internal gateways", 1, KOV_NETWORK_INTERNAL, false, false, true, true},
        {"internal with OTP for external gateways only", 1, KOV_NETWORK_INTERNAL, true, true, false, false},
    };
    for (const Case& c : cases) {
        // A new gateway per row, so the OTP mark of one row cannot carry over to the next.
        CKovGateway gateway(f_.service, "otp.test");
        gateway.m_nPriority = c.priority;
        gateway.m_bSkipDetermineUser = 1;  // the one-time password decision alone
        f_.service->SetNetworkTypeValue(c.network);
        f_.service->m_portalSettings.m_bOtpManualGateway = c.manualOtp;
        f_.service->m_portalSettings.m_bOtpExternalGateway = c.externalOtp;
        f_.service->m_portalSettings.m_bOtpInternalGateway = c.internalOtp;
        // The call reports through these five flags; they start as false, so a true prompt was set
        // by it.
        bool prompt = false, collected = false, saved = false, portal = false, retry = false;
        gateway.DetermineUser(&prompt, &collected, &saved, &portal, &retry, false);
        EXPECT_EQ(prompt, c.prompt) << c.what;
        EXPECT_EQ(gateway.IsOtpGateway(), c.prompt) << c.what;
    }
}

TEST_F(GatewayLoginTest, ConfigurationRequestAndItsLog) {
    // No login runs in this test, so the cookie and the user the request needs are set by hand.
    ASSERT_EQ(gw_.SetAuthCookie(kCookie), 1);
    gw_.UpdateUserName("alice", "alice");
    const std::string config =
        "<?xml version=\"1.0\"?><response><ipsec><enc-algo>aes-128-cbc</enc-algo><hmac-algo>sha1</hmac-algo>"
        "<akey>AUTHKEY0123</akey><ekey>ENCKEY0123</ekey></ipsec></response>";
    Answer("/ssl-vpn/getconfig.esp", config);
    kovtest::LogCapture log(6);
    void* session = f_.service->CreateHTTPSession();
    ASSERT_TRUE(gw_.GetConfigFromGateway(session));
    f_.service->DestroyHTTPSession(session);
    // The gateway keeps the whole answer with its keys; what is cut short is the text in the log.
    EXPECT_STREQ(gw_.m_pszConfig, config.c_str());
    ASSERT_EQ(f_.service->requests.size(), 1u);
    const std::string body = f_.service->requests[0].body;
    // Checked on the raw body, as decoding would hide a blank or line break sent without encoding.
    EXPECT_EQ(body.find(' '), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    // The two algorithm lists end the body, each entry followed by a comma, the last one too.
    const std::string suffix = "&enc-algo=aes-256-gcm,aes-128-gcm,aes-128-cbc,&hmac-algo=sha1,";
    ASSERT_GE(body.size(), suffix.size());
    EXPECT_EQ(body.substr(body.size() - suffix.size()), suffix);
    Fields fields = parse_form(body);
    EXPECT_EQ(value(fields, "user"), "alice");
    EXPECT_EQ(value(fields, "authcookie"), kCookie);
    EXPECT_EQ(value(fields, "client-type"), "1");
    EXPECT_EQ(value(fields, "protocol-version"), "p1");
    EXPECT_EQ(value(fields, "clientos"), "WindowsUWP");
    EXPECT_TRUE(log.contains("There is no connected-gw-ip"));
    // The closing tag shows that the answer was logged up to this point. In this document both
    // keys come after it, so the cut keeps them out.
    EXPECT_TRUE(log.contains("</hmac-algo>"));
    const std::string all = log.all();
    for (const char* secret : {"AUTHKEY0123", "ENCKEY0123", kCookie})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(all.find("<akey>"), std::string::npos) << "the log stops at the first </hmac-algo>";
}

TEST_F(GatewayLoginTest, ConnectedGatewayAddressIsValidated) {
    ASSERT_EQ(gw_.SetAuthCookie(kCookie), 1);
    // The blank before the address must be dropped before it is checked and stored.
    Answer("/ssl-vpn/getconfig.esp", "<response><connected-gw-ip> 10.9.8.7</connected-gw-ip></response>");
    Answer("/ssl-vpn/getconfig.esp", "<response><connected-gw-ip>not&an;address</connected-gw-ip></response>");
    Answer("/ssl-vpn/getconfig.esp", "<response><connected-gw-ip>10.0.0.1</response>");
    void* session = f_.service->CreateHTTPSession();
    // The three queued answers go out in order, one per call on the same session; each call must
    // return true, also for an address it cannot use.
    ASSERT_TRUE(gw_.GetConfigFromGateway(session));
    EXPECT_STREQ(gw_.m_pszRemoteHost, "10.9.8.7");
    kovtest::LogCapture log;
    ASSERT_TRUE(gw_.GetConfigFromGateway(session));
    // A refused address leaves the one from the first answer in place.
    EXPECT_STREQ(gw_.m_pszRemoteHost, "10.9.8.7");
    EXPECT_TRUE(log.contains("is not an address"));
    // The third answer never closes the element, so its address is not taken and the missing tag
    // is logged.
    ASSERT_TRUE(gw_.GetConfigFromGateway(session));
    EXPECT_TRUE(log.contains("Failed to find </connected-gw-ip>"));
    f_.service->DestroyHTTPSession(session);
}

TEST_F(GatewayLoginTest, DumpLogOfAWholeLoginHoldsNoSecret) {
    f_.service->SetPortalUserAuthCookie("alice", "PORTALCOOKIE42");
    Answer("/ssl-vpn/prelogin.esp", kPreloginOk);
    Answer("/ssl-vpn/login.esp", jnlp({"(null)", kCookie, "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                       "NEWPORTALCOOKIE"}));
    Answer("/ssl-vpn/getconfig.esp",
           "<response><hmac-algo>sha1</hmac-algo><akey>KEYBYTES99</akey><ekey>EKEYBYTES99</ekey></response>");
    // The capture starts before the login and runs to the end of the configuration request, so it
    // covers each step that handles a secret.
    kovtest::LogCapture log(6);
    ASSERT_TRUE(Login());
    void* session = f_.service->CreateHTTPSession();
    ASSERT_TRUE(gw_.GetConfigFromGateway(session));
    f_.service->DestroyHTTPSession(session);
    const std::string all = log.all();
    // The password is searched for in both forms, encoded and decoded. The new portal cookie comes
    // from the login answer, the old one was set before it.
    for (const char* secret : {"portal pw", "portal+pw", kCookie, "PORTALCOOKIE42", "NEWPORTALCOOKIE", "KEYBYTES99",
                               "EKEYBYTES99"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST(GatewayChallengePage, InputAndMessageAreReadWithinTheirBounds) {
    LoginFixture f;
    std::string input(300, 'i');
    EXPECT_EQ(f.service->RetrieveChallenge(challenge_page(input, "Code?").c_str()), 1);
    // Of the 300 letters 255 are kept, and the message after them is still found.
    EXPECT_EQ(std::string(f.service->GetInputStr().c_str()), std::string(255, 'i'));
    EXPECT_STREQ(f.service->m_signIn.ChallengeMessage().c_str(), "Code?");

    // Empties the stored string, so that the "abc" below must come from the next page.
    f.service->ClearInputStr();
    kovtest::LogCapture log;
    const std::string noMessage = "thisForm.inputStr.value = \"abc\";";
    // The result tells whether a message was found: 0 here, although the input string was read and
    // stored.
    EXPECT_EQ(f.service->RetrieveChallenge(noMessage.c_str()), 0);
    EXPECT_STREQ(f.service->GetInputStr().c_str(), "abc");
    EXPECT_TRUE(log.contains("cannot find var respMsg = \""));
    // Without a closing quote the value has no end, which is logged apart from the missing
    // message.
    EXPECT_EQ(f.service->RetrieveChallenge("thisForm.inputStr.value = \"unterminated"), 0);
    EXPECT_TRUE(log.contains("cannot find \" after thisForm.inputStr.value = \""));
    EXPECT_EQ(f.service->RetrieveChallenge(nullptr), 0);
    EXPECT_EQ(f.service->RetrieveChallenge("no markers"), 0);
}

}  // namespace
