// The replies the service builds for the agent: well-formed XML for every
// kind, the common elements in their order, and the kinds' own elements.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "TirnelImpl_replies.h"
#include "conversation_test_support.h"
#include "gateway_prompt_answer.h"
#include "kov_log_rotation.h"
#include "kov_server_msg.h"
#include "log_capture.h"

namespace {

// The names of the root's children in order.
std::vector<std::string> element_names(const std::string& text) {
    // EXPECT rather than ASSERT, since an ASSERT cannot leave a function that returns a value. A
    // text that fails to parse is reported here, together with the text itself, and the function
    // goes on.
    CObjDB doc;
    EXPECT_TRUE(doc.SetDoc(text.c_str())) << text;
    std::vector<std::string> names;
    CObjIter it;
    // The root is tested before Init, so a document without one gives an empty list and no
    // iteration.
    if (!doc.GetRootNode() || !it.Init(doc.GetRootNode()))
        return names;
    const char* key = nullptr;
    kov_obj* child = nullptr;
    // Next returns 0 for as long as it delivers a child. Each key is copied into a string, so the
    // names outlive the document.
    while (it.Next(&key, &child) == 0)
        names.emplace_back(key);
    return names;
}

// Gives the text of a named element, or "<absent>" when there is no such element. This keeps a
// missing element apart from one that is present but empty, which comes back as "". The value is
// copied into the result before the local document goes away.
std::string element(const std::string& text, const char* name) {
    CObjDB doc;
    doc.SetDoc(text.c_str());
    const char* value = doc.GetString(name);
    return value ? value : "<absent>";
}

// Every test gets its own ConversationFixture, so names, configurations and tunnels set on the
// service in one test do not reach the next.
class ReplyTest : public ::testing::Test {
protected:
    kovtest::ConversationFixture f_;
};

// Places XML's special characters in texts the replies may carry, then builds the kinds 0 to 70 by
// number and lets an outside parser judge each one. Going by number also covers kinds that no
// other test here names.
TEST_F(ReplyTest, EveryKindIsWellFormedXml) {
    auto* cfg = new CKovPortalCfg();
    ASSERT_EQ(cfg->ParseConfig("<policy><agent-config><portal-2fa>no</portal-2fa></agent-config><agent-ui/>"
                               "<gateways/></policy>",
                               ""),
              0);
    f_.service->SetPortalConfig(cfg);
    // The user name holds all five characters with a predefined XML entity: ampersand, less-than,
    // greater-than, double quote and apostrophe. The domain ends in a bare ampersand.
    f_.service->SetUserNames("a&b<c>\"d'", "dom&");
    // Copied without escaping, this text would close an element that was never opened, or open one
    // that is never closed, and xmllint would reject the reply.
    f_.service->m_signIn.PortalPrompt().authMessage = "</html> & <script>";
    f_.service->m_signIn.SetChallengeMessage("Enter \"code\" & <go>");
    std::string file = f_.dir.file("reply.xml");
    for (int kind = 0; kind <= 70; ++kind) {
        if (kind == KOV_SERVER_FORCE_PORTAL)
            continue;  // sets the threads' quit event; covered by its own effect
        std::string text = f_.service->BuildResponseText(kind, nullptr);
        ASSERT_FALSE(text.empty()) << kind;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before xmllint reads it. Opening it again for the next kind truncates the
        // previous reply.
        std::ofstream(file) << text;
        // The parsed tree and the error output are both dropped because only the exit status
        // counts, and it is 0 for a well-formed file. The reply's text is added to the failure
        // message below instead.
        std::string command = "xmllint --noout " + file + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << "kind " << kind << "\n" << text;
        // A well-formed reply could still belong to another kind, so the type element must also
        // match the kind's name.
        EXPECT_EQ(element(text, "type"), kov_server_msg_name(kind));
    }
}

// Compares the whole list of names, so an element that is added, dropped, repeated or moved fails
// the test. A deliberate change to the common elements has to be made in this list too.
TEST_F(ReplyTest, StatusWithoutTunnelCarriesTheCommonElementsInOrder) {
    f_.service->m_portal.SetName("portal.example");
    // A placeholder for "no user": the reply must show an empty user-name, not this text.
    f_.service->SetUserNames("___empty_username___", "");
    std::string text = f_.service->BuildResponseText(KOV_SERVER_STATUS, nullptr);
    std::vector<std::string> expected = {"type", "status", "protocol", "portal-config-version", "error-must-show",
                                         "error-must-show-level", "error", "product-version", "product-code",
                                         "portal-status", "user-name", "username-type", "state", "check-version",
                                         "portal", "discover-ready", "mdm-is-enabled", "mobile-network-type",
                                         "lmx-log"};
    EXPECT_EQ(element_names(text), expected);
    EXPECT_EQ(element(text, "status"), "Disconnected");
    // The empty string means the element is there without text. Without a tunnel the protocol is
    // still sent, only blank.
    EXPECT_EQ(element(text, "protocol"), "");
    EXPECT_EQ(element(text, "user-name"), "");
    EXPECT_EQ(element(text, "portal-status"), "User authentication failed");
    EXPECT_EQ(element(text, "portal"), "portal.example");
    EXPECT_EQ(element(text, "mobile-network-type"), "0");
}

// Builds the same status reply twice with one connected tunnel, first without and then with a best
// gateway, so the added counters can only come from the gateway.
TEST_F(ReplyTest, ConnectedTunnelAddsCountersOnlyWithABestGateway) {
    auto* vpn = new CKovMSVpn(f_.service);
    vpn->m_connected = 1;
    vpn->m_stats.bytesReceived = 7;
    vpn->m_stats.sslTunnel = true;
    vpn->m_strVifIPv4 = "10.0.0.2";
    f_.manager->m_vpn = vpn;
    // The list exists but has no best gateway. Status and protocol still follow the tunnel, while
    // uptime is left out.
    f_.service->m_gwList = new CKovGatewayList(f_.service);
    std::string without = f_.service->BuildResponseText(KOV_SERVER_STATUS, nullptr);
    EXPECT_EQ(element(without, "status"), "Connected");
    EXPECT_EQ(element(without, "protocol"), "SSL");
    EXPECT_EQ(element(without, "uptime"), "<absent>");

    auto* gateway = new CKovGateway(f_.service, "gw.example");
    gateway->m_pszRemoteHost = kov_strdup("192.0.2.1");
    f_.service->m_gwList->AddExternalGateway(gateway);
    // No gateway selection runs in this test, so the choice is made by hand. Adding the gateway to
    // the list is a separate step.
    f_.service->m_gwList->m_pBestGateway = gateway;
    std::string with = f_.service->BuildResponseText(KOV_SERVER_STATUS, nullptr);
    auto names = element_names(with);
    auto at = std::find(names.begin(), names.end(), "uptime");
    ASSERT_NE(at, names.end());
    // Takes eleven names starting at uptime, so the block must be unbroken and in order. What
    // stands before or after it is not checked here.
    std::vector<std::string> run(at, at + 11);
    EXPECT_EQ(run, (std::vector<std::string>{"uptime", "byte-received", "byte-sent", "packet-received",
                                             "packet-sent", "incorrect-packet-received", "incorrect-packet-sent",
                                             "server-ip", "local-ip", "local-ipv6", "connect-mode"}));
    EXPECT_EQ(element(with, "byte-received"), "7");
    // The server's address comes from m_pszRemoteHost, not from the name "gw.example" the gateway
    // was built with.
    EXPECT_EQ(element(with, "server-ip"), "192.0.2.1");
    // The manager must let go of the tunnel before it is deleted, or the fixture's teardown would
    // find a dangling pointer.
    f_.manager->m_vpn = nullptr;
    delete vpn;
}

TEST_F(ReplyTest, OwnElementsOfSomeKinds) {
    f_.service->m_certificates.SetImportResult(true);
    std::string import = f_.service->BuildResponseText(KOV_SERVER_IMPORT_CERTIFICATE, nullptr);
    auto names = element_names(import);
    EXPECT_EQ(names.back(), "status");
    // The import result takes the place of the tunnel's status. With two elements of the same
    // name, a lookup by name could not tell which one it read, so the count is checked before the
    // value.
    EXPECT_EQ(std::count(names.begin(), names.end(), "status"), 1);
    EXPECT_EQ(element(import, "status"), "Success");

    // These kinds leave out the status element altogether but still begin with type.
    for (int kind : {KOV_SERVER_REPORT_ISSUE, KOV_SERVER_DIAGNOSTIC_RESULT, KOV_SERVER_COLLECT_DEBUG_LOG}) {
        auto own = element_names(f_.service->BuildResponseText(kind, nullptr));
        EXPECT_EQ(std::count(own.begin(), own.end(), "status"), 0) << kind;
        EXPECT_EQ(own.front(), "type");
    }

    // As the gateway's refusal of a pending change leaves it.
    CKovGateway refusing(f_.service, "gw.example");
    kovtest::answer_gateway_prompt(*f_.service, "alice", "old", "new");
    // The header's value splits at the equals sign: "709=Too short" gives the error code 709 and
    // the message "Too short" in the reply below.
    f_.service->CheckPrivateHeader("auth-failed-change-password-failed:709=Too short", &refusing);
    // The name set here is the one reported, not "alice" from the answered prompt, and the type 4
    // is written as "saml".
    f_.service->SetGatewayUser("gw-user", 4);
    std::string gw = f_.service->BuildResponseText(KOV_SERVER_INVALID_GATEWAY_CREDENTIAL, nullptr);
    EXPECT_EQ(element(gw, "user-name"), "gw-user");
    EXPECT_EQ(element(gw, "username-type"), "saml");
    EXPECT_EQ(element(gw, "auth-failed-change-password-failed"), "true");
    EXPECT_EQ(element(gw, "change-password-err-code"), "709");
    EXPECT_EQ(element(gw, "change-password-err-msg"), "Too short");
    EXPECT_EQ(element(gw, "gateway-otp-prompt"), "false");
    // Building this reply changes the service: the refusal is consumed by the first call. That is
    // why the checks above all read the one stored text.
    std::string again = f_.service->BuildResponseText(KOV_SERVER_INVALID_GATEWAY_CREDENTIAL, nullptr);
    EXPECT_EQ(element(again, "auth-failed-change-password-failed"), "<absent>") << "cleared after one reply";
}

// Sends the HIP reply twice. The first carries the agent-ui part with the passcode to the agent
// but keeps the passcode out of the log, and the second has no agent-ui at all.
TEST_F(ReplyTest, HipReplyCarriesAgentUiOnceAndTheDebugCopyStopsBeforeThePasscode) {
    auto* cfg = new CKovPortalCfg();
    ASSERT_EQ(cfg->ParseConfig("<policy><agent-ui><passcode>admin-pass</passcode></agent-ui><gateways/></policy>", ""),
              0);
    f_.service->SetPortalConfig(cfg);
    kovtest::LogCapture log(6);
    EXPECT_EQ(f_.service->SendResponseToClient(0, KOV_SERVER_HIP), 0);
    std::string first = f_.agent.LastReply("hip");
    EXPECT_NE(first.find("<passcode>admin-pass</passcode>"), std::string::npos);
    EXPECT_FALSE(log.contains("admin-pass")) << "never logged";
    f_.service->SendResponseToClient(0, KOV_SERVER_HIP);
    EXPECT_EQ(f_.agent.LastReply("hip").find("agent-ui"), std::string::npos);
    // The text held by the configuration itself is emptied by sending, which is what keeps it out
    // of the second reply.
    EXPECT_TRUE(f_.service->GetPortalConfig()->GetAgentUiText().IsEmpty());
}

// The debug copy of a long reply comes in pieces, one log line each; every
// piece arrives whole with its newline, each after the first marked as the
// rest of its row, so the pieces give back the reply.
TEST_F(ReplyTest, DebugCopyOfALongReplyLosesNothing) {
    std::string text;
    // The items are numbered, so a lost, repeated or swapped piece changes the joined text. The
    // text has no line break of its own, so the end of a log line is the end of a piece.
    for (int i = 0; text.size() < 7000; ++i)
        text += "<item>" + std::to_string(i) + "</item>";
    // The name is part of every line's prefix. A long and a one-letter name try the splitting with
    // two prefix lengths.
    for (const char* name : {"ResponseToClient.txt", "r"}) {
        // Starts each pass with no log file, so the pieces of the first name are not counted for
        // the second.
        std::remove(kov_log_file_path().c_str());
        {
            kovtest::LogCapture level(6);
            f_.service->WriteDebugFile(name, text.c_str(), text.size());
        }
        std::string log = kovtest::read_file(kov_log_file_path());
        const std::string marker = std::string(name) + "_output: ";
        std::string joined;
        size_t pieces = 0;
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
            at += marker.size();
            size_t end = log.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            std::string piece = log.substr(at, end - at);
            EXPECT_EQ(piece.rfind("... ", 0) == 0, pieces > 0) << name << " piece " << pieces;
            // Cuts the four characters of "... " only where they are present, so a missing mark
            // fails the check above without also eating text from the joined copy.
            joined += pieces > 0 && piece.rfind("... ", 0) == 0 ? piece.substr(4) : piece;
            ++pieces;
            // The next line starts with its own prefix.
            EXPECT_TRUE(end + 1 == log.size() || log.compare(end + 1, 2, "(T") == 0) << name;
        }
        // A single unsplit line would also join to the right text, so the number of pieces is
        // checked on its own.
        EXPECT_GE(pieces, 4u) << name;
        EXPECT_EQ(joined, text) << name;
    }
}

// A server's text with a line break cannot forge a line of the debug copy
// or of the reply's dump.
TEST_F(ReplyTest, ServerTextsCannotForgeDumpLines) {
    // The line breaks between elements are layout. The one inside the error element is the
    // server's, followed by what looks like the start of a log line.
    const std::string reply =
        "<response>\n  <type>status</type>\n  <error>denied\n(T9) [ERROR] forged</error>\n"
        "</response>\n";
    std::remove(kov_log_file_path().c_str());
    {
        kovtest::LogCapture level(7);
        f_.service->WriteDebugFile("ResponseToClient.txt", reply.c_str(), reply.size());
        SendResponseToQva(reply.c_str());
    }
    std::string log = kovtest::read_file(kov_log_file_path());
    EXPECT_EQ(log.find("\n(T9) [ERROR] forged"), std::string::npos) << log;
    // The doubled backslash stands for a backslash and the letter n, two visible characters in
    // place of the line break.
    size_t first = log.find("denied\\n(T9) [ERROR] forged");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from one past the first hit finds the second dump: WriteDebugFile and
    // SendResponseToQva each write one.
    EXPECT_NE(log.find("denied\\n(T9) [ERROR] forged", first + 1), std::string::npos) << "in both dumps";
    EXPECT_NE(log.find("<response>\n  <type>status</type>"), std::string::npos) << "the layout stays";
}

// In headless mode the listed kinds are refused with -1 and nothing reaches the agent. The status
// reply sent afterwards still goes through, so the refusal depends on the kind and the channel
// itself keeps working.
TEST_F(ReplyTest, HeadlessModeRefusesThePromptingKinds) {
    f_.service->Mode().SetHeadless(true);
    for (int kind : {10, 28, 11, 36, 37, 15, 35})
        EXPECT_EQ(f_.service->SendResponseToClient(0, kind), -1) << kind;
    EXPECT_TRUE(f_.agent.Replies().empty());
    EXPECT_EQ(f_.service->SendResponseToClient(0, KOV_SERVER_STATUS), 0);
    EXPECT_EQ(f_.agent.Replies().size(), 1u);
}

}  // namespace
