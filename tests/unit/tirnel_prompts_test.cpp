/*
 * Runs the plug-in's prompts against a channel that answers from a script and records what it was
 * shown. Each prompt is a list of elements; the script's lines are used up in order, one for each
 * input or choice, or one "cancel" for a whole prompt. A test therefore calls with_script first,
 * then the prompts in script order, and last reads channel->prompts(). The TirnelTexts tests need
 * no channel and check the texts themselves.
 */
#include <gtest/gtest.h>

#include "TirnelImpl.h"
#include "TirnelImpl_prompts.h"
#include "kovplatform/certificate.h"
#include "kovplatform/resources.h"
#include "log_capture.h"
#include "test_support.h"
#include "tirnel_test_channel.h"
#include "tls_peer.h"

using namespace kovplatform;

namespace {

// A certificate with fixed names that always claims a private key, though none is behind it.
struct FakeCertificate final : ChannelCertificate {
    FakeCertificate(std::string s, std::string i) : s_(std::move(s)), i_(std::move(i)) {}
    std::string subject() const override { return s_; }
    std::string issuer() const override { return i_; }
    bool has_private_key() const override { return true; }
    std::string s_, i_;
};

class Prompts : public ::testing::Test {
protected:
    // The plug-in and the test share the channel: the plug-in prompts through it, and the test
    // reads the recorded prompts from the returned pointer.
    std::shared_ptr<MemoryVpnChannel> with_script(const std::string& script) {
        auto channel = kovtest::make_channel({}, script);
        kovtest::hold_channel(plugin, channel);
        return channel;
    }
    TirnelImpl plugin;
};

// A wrong index or element type throws here and fails the test. The reference points into the
// prompt, which must outlive it.
const PromptText& text_at(const std::vector<PromptElement>& prompt, size_t i) {
    return std::get<PromptText>(prompt.at(i));
}
const PromptTextInput& input_at(const std::vector<PromptElement>& prompt, size_t i) {
    return std::get<PromptTextInput>(prompt.at(i));
}

TEST_F(Prompts, CredentialPromptsInElementOrderAndEmptyAnswersKeepTheOldOnes) {
    kovtest::LogCapture log(5);
    // Two answers for each prompt: alice and pw1 for the portal, then bob and an empty password
    // for the gateway.
    auto channel = with_script("text alice\ntext pw1\ntext bob\ntext\n");
    EXPECT_TRUE(plugin.VpnCollectPortalCredentialPrompt("", "saved"));
    EXPECT_EQ(plugin.GetUserName(), "alice");
    EXPECT_EQ(plugin.GetPassword(), "pw1");
    EXPECT_TRUE(plugin.VpnCollectGatewayCredentialPrompt("gw.example", "Sign in", ""));
    // User and password are taken together or not at all: with the password empty, bob is dropped
    // as well.
    EXPECT_EQ(plugin.GetUserName(), "alice");
    EXPECT_TRUE(log.contains("Username or password was not entered.\n", 5));
    EXPECT_FALSE(log.contains("pw1"));

    auto prompts = channel->prompts();
    ASSERT_EQ(prompts.size(), 2u);
    const auto& portal = prompts[0];
    ASSERT_EQ(portal.size(), 3u);
    // The empty message was replaced by this default heading, and "saved" appears below only as a
    // placeholder, not as an answer.
    EXPECT_EQ(text_at(portal, 0).text, "Please enter portal credential");
    EXPECT_TRUE(text_at(portal, 0).emphasized);
    EXPECT_EQ(input_at(portal, 1).display_name, resource_string("Username"));
    EXPECT_EQ(input_at(portal, 1).placeholder_text, "saved");
    EXPECT_FALSE(input_at(portal, 1).is_text_hidden);
    EXPECT_TRUE(input_at(portal, 2).is_text_hidden);
    const auto& gateway = prompts[1];
    // One element more than the portal prompt: the line naming the gateway moves the two inputs to
    // 2 and 3.
    ASSERT_EQ(gateway.size(), 4u);
    EXPECT_EQ(text_at(gateway, 0).text, "Sign in");
    EXPECT_EQ(text_at(gateway, 1).text, resource_string("Gateway") + ": gw.example");
    EXPECT_FALSE(input_at(gateway, 2).is_text_hidden);
    EXPECT_TRUE(input_at(gateway, 3).is_text_hidden);
}

TEST_F(Prompts, CancelledPromptsGiveTheFailureResults) {
    auto channel = with_script("cancel\ncancel\ncancel\ncancel\ncancel\n");
    EXPECT_FALSE(plugin.VpnCollectPortalCredentialPrompt("m", "u"));
    EXPECT_FALSE(plugin.VpnCollectGatewayCredentialPrompt("g", "m", "u"));
    // This prompt returns the answer itself, so a cancel shows as an empty string; the others
    // return false.
    EXPECT_EQ(plugin.VpnCollectServerChallengePrompt("code?"), "");
    EXPECT_FALSE(plugin.VpnCollectPasswordChange("u", "", "Change it"));
    EXPECT_FALSE(plugin.VpnIgnoreServerCertErrorPrompt("portal.example", 1));
}

TEST_F(Prompts, ChallengeAndPasswordChangeLoopUntilTheNewPasswordsMatch) {
    // The first line answers the challenge. Each password round then takes three: old, n1, n2 do
    // not match and bring a second round, where old, n3, n3 do.
    auto channel = with_script("text 123456\ntext old\ntext n1\ntext n2\ntext old\ntext n3\ntext n3\n");
    EXPECT_EQ(plugin.VpnCollectServerChallengePrompt("Enter the code"), "123456");
    EXPECT_TRUE(plugin.VpnCollectPasswordChange("carol", "a note", "Your password expired"));
    EXPECT_EQ(plugin.GetPassword(), "old");
    EXPECT_EQ(plugin.GetNewPassword(), "n3");
    auto prompts = channel->prompts();
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_TRUE(input_at(prompts[0], 1).is_text_hidden);
    // Message, user name as fixed text, three inputs (old, new, confirmation) and the note.
    ASSERT_EQ(prompts[1].size(), 6u);
    EXPECT_EQ(text_at(prompts[1], 0).text, "Your password expired");
    EXPECT_EQ(text_at(prompts[1], 1).text, "carol");
    EXPECT_EQ(text_at(prompts[1], 1).display_name, resource_string("Username") + ":");
    EXPECT_EQ(input_at(prompts[1], 4).display_name, resource_string("Confirm new password") + ":");
    EXPECT_EQ(text_at(prompts[1], 5).text, "a note");
    // The second round puts the mismatch text where the message was, so the user sees why the
    // prompt is back.
    EXPECT_EQ(text_at(prompts[2], 0).text, resource_string("UnmatchedPassword"));
}

TEST_F(Prompts, CertificateErrorPromptHonoursTheChoiceAndOrdersTheErrors) {
    // Option 0 goes on despite the error and gives true; option 1 gives false.
    auto channel = with_script("select 0\nselect 1\n");
    // 0x18 has two bits set, 0x08 and 0x10, and the details below must name two errors. With 0 the
    // prompt is still shown, but its details are empty.
    EXPECT_TRUE(plugin.VpnIgnoreServerCertErrorPrompt("portal.example", 0x18));
    EXPECT_FALSE(plugin.VpnIgnoreServerCertErrorPrompt("portal.example", 0));
    auto prompts = channel->prompts();
    ASSERT_EQ(prompts.size(), 2u);
    const std::string details = text_at(prompts[0], 2).text;
    size_t invalid_ca = details.find(TirnelImpl::ReplaceAll(resource_string("Cert Invalid CA"), "portal", "portal.example"));
    size_t cn = details.find(TirnelImpl::ReplaceAll(resource_string("Cert CN Invalid"), "portal", "portal.example"));
    // Both must be found before they are compared: npos is the largest size_t, so a missing second
    // text would pass the order check.
    ASSERT_NE(invalid_ca, std::string::npos);
    ASSERT_NE(cn, std::string::npos);
    EXPECT_LT(invalid_ca, cn);
    EXPECT_EQ(text_at(prompts[0], 0).text,
              TirnelImpl::ReplaceAll(resource_string("ServerCertWarning1"), "_s_", "portal.example"));
    EXPECT_EQ(text_at(prompts[1], 2).text, "");
}

// The certificate prompt names the certificate: subject, issuer, validity
// period and the SHA-256 fingerprint that openssl gives for it.
TEST(TirnelTexts, CertificateSummaryNamesTheCertificate) {
    const std::string pem = kovtest::TestPki::get().cert("root");
    std::string der = Certificate::from_pem(kovtest::read_file(pem)).der();
    int status = -1;
    // The expected value comes from the openssl command, so the test does not depend on the
    // hashing it checks.
    std::string fingerprint =
        kovtest::command_output("openssl x509 -noout -fingerprint -sha256 -in " + pem, &status);
    ASSERT_EQ(status, 0);
    // The output has a label, '=', the fingerprint and a newline; only the fingerprint is kept.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(fingerprint.find_last_not_of("\n") + 1);
    const std::string summary = kov_certificate_summary(der);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(summary.rfind("Subject: /", 0), 0u) << summary;
    EXPECT_NE(summary.find("\nIssuer: /"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\nSHA-256 fingerprint: " + fingerprint), std::string::npos) << summary;
    // Bytes that are no certificate give an empty summary instead of an exception.
    EXPECT_EQ(kov_certificate_summary("not a certificate"), "");
    // Past its end: the dates say so.
    const std::string expired =
        kov_certificate_summary(Certificate::from_pem(kovtest::read_file(kovtest::TestPki::get().expired)).der());
    EXPECT_NE(expired.find("\nValid from 2020-01-01 00:00:00 UTC to 2020-02-01 00:00:00 UTC\n"), std::string::npos)
        << expired;
}

TEST_F(Prompts, ClientCertificateChooserChecksTheIndex) {
    // With two certificates the valid indexes are 0 and 1, so the second answer is one past the
    // end and must give no certificate.
    auto channel = with_script("select 1\nselect 2\n");
    std::vector<std::shared_ptr<const ChannelCertificate>> certificates{
        std::make_shared<FakeCertificate>("CN=one", "CN=ca"), std::make_shared<FakeCertificate>("CN=two", "CN=ca")};
    // Pointers are compared: the very object from the list comes back.
    EXPECT_EQ(plugin.VpnChooseClientCertPrompt(certificates), certificates[1]);
    EXPECT_EQ(plugin.VpnChooseClientCertPrompt(certificates), nullptr);
    auto prompts = channel->prompts();
    const auto& selector = std::get<PromptOptionSelector>(prompts.at(0).at(0));
    EXPECT_EQ(selector.options[0], "CN=one issued by CN=ca\t");
    EXPECT_FALSE(plugin.VerifyCertificateKeyAccess(nullptr));
    // A null certificate is refused before the channel is asked for anything.
    EXPECT_EQ(channel->count_calls("request_credentials"), 0u);
    EXPECT_TRUE(plugin.VerifyCertificateKeyAccess(certificates[0]));
}

TEST(TirnelTexts, ReplaceAllAndPasswordChangeMessages) {
    // Every token is replaced, so "_s__s_" with "h" gives "hh". An empty replacement leaves the
    // text unchanged instead of deleting the token. Inserted text is not searched again, or a
    // replacement that contains the token would never come to an end.
    struct Case {
        const char* text;
        const char* token;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"_s_", "_s_", "host", "host"},       {"to _s_", "_s_", "host", "to host"},
        {"_s__s_", "_s_", "h", "hh"},         {"a _s_ b", "_s_", "", "a _s_ b"},
        {"no token", "_s_", "h", "no token"}, {"x_s_", "_s_", "_s_!", "x_s_!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TirnelImpl::ReplaceAll(c.text, c.token, c.replacement), c.expected) << c.text;
    TirnelImpl plugin;
    EXPECT_EQ(plugin.GetPasswordChangeErrorMessage("648"), resource_string("YourPasswordExpired"));
    EXPECT_EQ(plugin.GetPasswordChangeErrorMessage("691"), resource_string("YourPasswordInvalid"));
    // Codes are compared as text, not as numbers: a leading zero or trailing space is enough to
    // get the general message.
    EXPECT_EQ(plugin.GetPasswordChangeErrorMessage("0648"), resource_string("YourPasswordCannotBeChanged"));
    EXPECT_EQ(plugin.GetPasswordChangeErrorMessage("648 "), resource_string("YourPasswordCannotBeChanged"));
}

}  // namespace
