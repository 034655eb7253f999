/*
 * Checks how the service reacts to the private header of a portal or gateway answer.
 * CheckPrivateHeader takes the header text and a gateway, where a null gateway means the portal,
 * and turns the text into flags on that gateway, credential state in the service, a quarantine or
 * a message for the user. Much of that state lives in the service and outlasts a single call, so
 * several tests depend on the order of their headers. The last two tests cover the report of
 * attempted gateways and the user name carried over from the pre-logon tunnel.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/CControlManager.h"
#include "discovery_test_support.h"
#include "gateway_prompt_answer.h"
#include "kov_util.h"
#include "log_capture.h"

namespace {

class PrivateHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        gateway_ = new CKovGateway(&service_, "gw.example");
        // The gateway goes into the service's list, and the fixture does not delete it; gateway_
        // is only a pointer for the tests to use.
        service_.GetGatewayList()->AddExternalGateway(gateway_);
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }

    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
    CKovGateway* gateway_ = nullptr;
};

// Each header sets just its own flags. The client certificate counts as valid unless the header
// says otherwise, and a longer "auth-failed-" header also marks the credential as invalid, but
// only if its ending is a known one.
TEST_F(PrivateHeaderTest, GatewayHeadersSetTheirFlags) {
    struct Case {
        const char* header;
        bool invalidCredential, invalidLicense, clientCertValid, passwordEmpty, invalidCookie;
    } cases[] = {
        {"invalid-license", false, true, true, false, false},
        {"invalid-client-certificate", false, false, false, false, false},
        {"auth-failed", true, false, true, false, false},
        {"auth-failed-password-empty", true, false, true, true, false},
        {"auth-failed-invalid-cookie", true, false, true, false, true},
        {"auth-failed-password-expired", true, false, true, false, false},
        {"auth-failed-xyz", false, false, true, false, false},  // not exactly "auth-failed"
    };
    for (const Case& c : cases) {
        // A new gateway for each row, so no flag is carried over from the row before.
        CKovGateway gateway(&service_, "gw");
        service_.CheckPrivateHeader(c.header, &gateway);
        EXPECT_EQ(gateway.m_bInvalidUserCredential != 0, c.invalidCredential) << c.header;
        EXPECT_EQ(gateway.m_bInvalidLicense, c.invalidLicense) << c.header;
        EXPECT_EQ(gateway.m_bClientCertValid, c.clientCertValid) << c.header;
        EXPECT_EQ(gateway.m_bAuthFailedPasswordEmpty != 0, c.passwordEmpty) << c.header;
        EXPECT_EQ(gateway.m_bAuthCookieRejected != 0, c.invalidCookie) << c.header;
    }
    // The expiry is kept in the service and not on the row's gateway, so it still holds after the
    // unknown header of the last row.
    EXPECT_TRUE(service_.m_credentials.GatewayPasswordExpired());
    service_.CheckPrivateHeader("invalid-user-passwd-format", gateway_);
    EXPECT_TRUE(service_.m_credentials.m_bUserCredentialInvalid);
    EXPECT_FALSE(service_.GetUserAuthentication());
}

// With no gateway, the same headers count for the portal.
TEST_F(PrivateHeaderTest, PortalHeadersSetThePortalFlagsOnly) {
    service_.CheckPrivateHeader("auth-failed-password-expired", nullptr);
    // The second header does not undo the first: both conditions are checked afterwards and both
    // hold.
    service_.CheckPrivateHeader("auth-failed-password-empty", nullptr);
    EXPECT_TRUE(service_.m_credentials.PortalPasswordExpired());
    EXPECT_TRUE(service_.m_signIn.PortalPrompt().passwordEmpty) << "the field the user_credential reply reads";
    kovtest::LogCapture log(5);
    // A null header for the portal is logged and otherwise ignored.
    service_.CheckPrivateHeader(nullptr, nullptr);
    EXPECT_TRUE(log.contains("phd is NULL for portal\n"));
}

TEST_F(PrivateHeaderTest, QuarantineBlockIsLiftedByTheNextHeader) {
    kovtest::LogCapture log(5);
    service_.CheckPrivateHeader("device-quarantined", gateway_);
    EXPECT_TRUE(service_.IsQuarantined());
    EXPECT_TRUE(service_.IsQuarantineBlock());
    EXPECT_EQ(service_.GetState(), "Disconnected");  // external network, no tunnel
    // The repeated header is recognised, so it sends no further reply; the count below stays at
    // the two of the first header.
    service_.CheckPrivateHeader("device-quarantined", gateway_);
    EXPECT_TRUE(log.contains("Quarantine status is already yes\n"));
    EXPECT_EQ(service_.count_replies(2), 2);  // one "status" of the state, one of the quarantine

    // The header has nothing to do with quarantine. That it is a different one is enough to lift
    // both the quarantine and its block, and one more status reply is sent.
    service_.CheckPrivateHeader("invalid-license", gateway_);
    EXPECT_FALSE(service_.IsQuarantined());
    EXPECT_FALSE(service_.IsQuarantineBlock());
    EXPECT_TRUE(service_.GetMustShowLevelInfo());
    EXPECT_EQ(service_.count_replies(2), 3);

    // From the gateway configuration: no block, no state change.
    service_.SetState("Connecting");
    // Called directly and without a block, this marks the quarantine but leaves the connection
    // going on, whereas the header above ended in "Disconnected".
    service_.SetQuarantine(true, false, gateway_);
    EXPECT_TRUE(service_.IsQuarantined());
    EXPECT_FALSE(service_.IsQuarantineBlock());
    EXPECT_EQ(service_.GetState(), "Connecting");
}

TEST_F(PrivateHeaderTest, ChangePasswordFailureIsParsedWithBounds) {
    // Longer than either message limit, so both the gateway's and the portal's cut can be seen.
    const std::string longMessage(1000, 'm');
    // The user asked for a change in the answer to a gateway's prompt.
    kovtest::answer_gateway_prompt(service_, "alice", "old", "new");
    // The code stands between the colon and the equals sign, and the message is all that follows.
    // For "E42=mmm..." the code is "E42" and the message is cut to 767 characters.
    service_.CheckPrivateHeader(("auth-failed-change-password-failed:E42=" + longMessage).c_str(), gateway_);
    EXPECT_TRUE(gateway_->m_bInvalidUserCredential);
    EXPECT_TRUE(service_.m_credentials.ChangePasswordFailure().failed);
    EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().code, "E42");
    EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().message, longMessage.substr(0, 767));

    // The portal's message has a smaller limit than a gateway's, 255 characters, and its failure
    // replaces the one the gateway left.
    service_.CheckPrivateHeader(("auth-failed-change-password-failed:P1=" + longMessage).c_str(), nullptr);
    EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().code, "P1");
    EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().message, longMessage.substr(0, 255));

    // No '=' after the code's start, or a header that ends at the marker:
    // nothing parsed, nothing read past the end, and a failure without a
    // code (not the earlier failure's code or message, nor what a wipe of
    // them left), also after the earlier one was taken.
    for (const char* header : {"auth-failed-change-password-failed", "auth-failed-change-password-failed:",
                               "=auth-failed-change-password-failed:X"}) {
        // The third header has its equals sign before the marker. A search from the start of the
        // text would find it and work out a negative length for the code, so the search has to
        // begin after the marker.
        service_.CheckPrivateHeader(header, gateway_);
        EXPECT_TRUE(service_.m_credentials.ChangePasswordFailure().failed) << header;
        EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().code, "") << header;
        EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().message, "") << header;
    }
    service_.CheckPrivateHeader("auth-failed-change-password-failed:P1=Too short", nullptr);
    // Taking the failure also clears it, so the next header starts without a code.
    EXPECT_EQ(service_.m_credentials.TakeChangePasswordFailure().code, "P1");
    // The digits are there but no equals sign follows, so the failure is recorded without a code
    // or message.
    service_.CheckPrivateHeader("auth-failed-change-password-failed:648", nullptr);
    KovCredentialStore::PasswordChangeFailure unreadable = service_.m_credentials.TakeChangePasswordFailure();
    EXPECT_TRUE(unreadable.failed);
    EXPECT_EQ(unreadable.code, "");
    EXPECT_EQ(unreadable.message, "");
    // Puts a known code in place for the loop below: if "P1" is still there after a header, that
    // header was not read.
    service_.CheckPrivateHeader("auth-failed-change-password-failed:P1=Again", nullptr);

    // Without a pending change (the next answer asked for none) and without
    // the code 648 (the expiry): only the credential. The digits elsewhere,
    // in the message or inside another code, are no such code.
    kovtest::answer_gateway_prompt(service_, "alice", "old");
    for (const char* header : {"auth-failed-change-password-failed:Z9=no",
                               "auth-failed-change-password-failed:709=Used 648 times",
                               "auth-failed-change-password-failed:0648=x", "auth-failed-change-password-failed:6480=x",
                               "auth-failed-change-password-failed:648"}) {
        // A new gateway for each header, so its credential flag must come from this very header.
        CKovGateway other(&service_, "other");
        service_.CheckPrivateHeader(header, &other);
        EXPECT_TRUE(other.m_bInvalidUserCredential) << header;
        EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().code, "P1") << header;
        // The same header for the portal must leave the stored failure alone as well.
        service_.CheckPrivateHeader(header, nullptr);
        EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().code, "P1") << header;
    }
    // The code 648 says the password expired: read with or without a change.
    service_.CheckPrivateHeader("auth-failed-change-password-failed:648=Expired", nullptr);
    EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().code, "648");
    EXPECT_EQ(service_.m_credentials.ChangePasswordFailure().message, "Expired");
}

// Stands in for a gateway and keeps the message instead of showing it. The service calls it
// through the virtual method of CKovGateway, so the signature must stay the same. The message must
// not be null, since a std::string is assigned from it.
class ShowingGateway : public CKovGateway {
public:
    using CKovGateway::CKovGateway;
    void ShowGatewayErrorOnClient(const char* message, int, const char*) override { shown = message; }
    std::string shown;
};

TEST_F(PrivateHeaderTest, ErrorListHeadersShowTheirMessages) {
    ShowingGateway gateway(&service_, "gw");
    // This header has a sentence of its own for the user, while the next one is shown as its plain
    // header text.
    service_.CheckPrivateHeader("invalid-authentication-cookie", &gateway);
    EXPECT_EQ(gateway.shown, "Per your administrator's policy, enter login credentials to authenticate to Tavro.");
    service_.CheckPrivateHeader("server-out-of-memory", &gateway);
    EXPECT_EQ(gateway.shown, "server-out-of-memory");
    // Emptied so that the unknown header can be seen to show nothing; otherwise the earlier
    // message would still be there.
    gateway.shown.clear();
    kovtest::LogCapture log(5);
    // An unknown header is only logged, with the gateway's name. The status code is -1 because the
    // call passes none.
    service_.CheckPrivateHeader("something-new", &gateway);
    EXPECT_TRUE(gateway.shown.empty());
    EXPECT_TRUE(log.contains("unknown private header something-new. Gateway gw, status code -1\n"));
}

TEST_F(PrivateHeaderTest, AttemptedGatewaysAreEncodedAndBounded) {
    CKovGatewayList* list = service_.GetGatewayList();
    kov_strlcpy(gateway_->m_szDescription, "East & West", sizeof gateway_->m_szDescription);
    gateway_->m_bAttempted = true;
    gateway_->m_nResponseTime = 12;
    gateway_->m_nPriority = 2;
    // Never marked as attempted, so it must be missing from the report although it is in the list.
    auto* skipped = new CKovGateway(&service_, "b");
    kov_strlcpy(skipped->m_szDescription, "B", sizeof skipped->m_szDescription);
    list->AddExternalGateway(skipped);
    CString report;
    service_.GetAttemptedGws(report);
    // Decoded, this is "East & West,12,2;": description, response time and priority, closed by a
    // semicolon. The separators are encoded too, so each takes three characters, and a space
    // becomes a plus sign.
    EXPECT_STREQ(report.c_str(), "East+%26+West%2C12%2C2%3B");

    // Entries that would bring the report past 3,959 characters are left out.
    for (int i = 0; i < 200; ++i) {
        auto* gateway = new CKovGateway(&service_, "g");
        // An entry has 20 letters and three encoded separators, at least 29 characters, so 200 of
        // them come to 5,800 or more and are sure to pass the limit.
        kov_strlcpy(gateway->m_szDescription, std::string(20, 'x').c_str(), sizeof gateway->m_szDescription);
        gateway->m_bAttempted = true;
        list->AddExternalGateway(gateway);
    }
    kovtest::LogCapture log(2);
    service_.GetAttemptedGws(report);
    EXPECT_LE(report.GetLength(), 3959);
    // The lower bound shows that the report is filled close to the limit and not dropped or cut
    // off early once it gets too long.
    EXPECT_GT(report.GetLength(), 3900);
    EXPECT_TRUE(log.contains("Attempted gateway report exceeds firewall's limitation. Trucated\n"));
}

TEST_F(PrivateHeaderTest, PreGatewayUserFollowsTheLoginUser) {
    // Both names are filled in, so the result shows which one the service picks and not merely
    // which one exists.
    kov_strlcpy(gateway_->m_szCCUserName, "cc-user", sizeof gateway_->m_szCCUserName);
    kov_strlcpy(gateway_->m_szDomain, "corp", sizeof gateway_->m_szDomain);
    kov_strlcpy(gateway_->m_userName, "login-user", sizeof gateway_->m_userName);
    service_.UpdatePreGatewayUser(gateway_);
    EXPECT_STREQ(service_.m_user.GetPreGatewayUserName(), "login-user");
    EXPECT_STREQ(service_.m_user.GetPreGatewayDomain(), "corp");
    // With this flag on, the client certificate's user takes the place of the login user.
    gateway_->bUseCCUser = 1;
    service_.UpdatePreGatewayUser(gateway_);
    EXPECT_STREQ(service_.m_user.GetPreGatewayUserName(), "cc-user");
    // Sends one reply of type 33. With the two flags the other way round, the second call sends
    // none and the count stays at 1.
    service_.PostTunnelRenameHandling(0, true, false);
    EXPECT_EQ(service_.count_replies(33), 1);
    service_.PostTunnelRenameHandling(0, false, true);
    EXPECT_EQ(service_.count_replies(33), 1);
}

}  // namespace
