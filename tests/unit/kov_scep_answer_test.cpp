// The reader of the portal's enrolment answer and the check of its PEM text.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "portal/kov_scep_answer.h"
#include "test_support.h"
#include "tls_peer.h"

namespace {

TEST(KovScepAnswerTest, ReadsTheElementsAndRefusesWhatIsNotTheDocument) {
    const struct {
        const char* text;
        bool read;
        const char* status;
        const char* passphrase;
        const char* pem;
    } cases[] = {
        {"  \n<?xml version=\"1.0\"?><r><status>success</status><msg>ok</msg><passphrase>p&amp;1</passphrase>"
         "<pem>PEM</pem></r>",
         true, "success", "p&1", "PEM"},
        {"<?xml version=\"1.0\"?><r><status>error</status><msg>no</msg></r>", true, "error", "", ""},
        {"<?xml version=\"1.0\"?><r><msg>no status</msg></r>", false, "", "", ""},
        {"<?xml version=\"1.0\"?><r><status>success</status></html></r>", false, "", "", ""},
        {"<html><body>login</body></html>", false, "", "", ""},
        {"<?xml version=\"1.0\"?><r><status>success</status>", false, "", "", ""},
        {"", false, "", "", ""},
        {"<?xml version=\"1.0\"?>", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KovScepAnswer answer;
        ASSERT_EQ(kov_scep_parse_answer(c.text, answer), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.passphrase, c.passphrase);
        EXPECT_EQ(answer.pem, c.pem);
        EXPECT_EQ(answer.refused(), std::string(c.status) == "error");
    }
}

// A certificate with its key is a few kilobytes, more than the document's
// small blocks: it is read whole, and the document gives every block back
// (the leak check of the sanitizer build watches the second part).
TEST(KovScepAnswerTest, LongPemAndPassphraseAreReadWhole) {
    const std::string pem(3000, 'A');
    const std::string passphrase(1500, 'p');
    KovScepAnswer answer;
    ASSERT_TRUE(kov_scep_parse_answer("<?xml version=\"1.0\"?><r><status>success</status><passphrase>" + passphrase +
                                          "</passphrase><pem>" + pem + "</pem></r>",
                                      answer));
    EXPECT_EQ(answer.pem, pem);
    EXPECT_EQ(answer.passphrase, passphrase);
}

// A document that is refused is named in the log, its secrets masked.
TEST(KovScepAnswerTest, RefusedDocumentIsLoggedWithoutItsSecrets) {
    const char* const answers[] = {
        "<?xml version=\"1.0\"?><r><status>success</status><passphrase>s3cret</passphrase></html></r>",
        "<?xml version=\"1.0\"?><r><passphrase>s3cret</passphrase><status>success</status>",
    };
    for (const char* text : answers) {
        SCOPED_TRACE(text);
        kovtest::LogCapture log;
        KovScepAnswer answer;
        EXPECT_FALSE(kov_scep_parse_answer(text, answer));
        EXPECT_TRUE(log.contains("Failed to SetDoc for SCEP response: <?xml version=\"1.0\"?><r>")) << log.all();
        EXPECT_EQ(log.all().find("s3cret"), std::string::npos) << log.all();
    }
}

TEST(KovScepAnswerTest, AnswerWithAZeroByteIsRefused) {
    const char raw[] = "<?xml version=\"1.0\"?><r><status>ok\0</status></r>";
    const std::string text(raw, sizeof raw - 1);
    KovScepAnswer answer;
    EXPECT_FALSE(kov_scep_parse_answer(text, answer));
}

TEST(KovScepAnswerTest, PemIsUsableOnlyWithItsOwnKeyAndPassphrase) {
    const kovtest::TestPki& pki = kovtest::TestPki::http_set();
    const std::string cert = kovtest::read_file(pki.cert("client"));
    const std::string key = kovtest::read_file(pki.key("client"));
    const std::string other = kovtest::read_file(pki.key("valid"));
    EXPECT_TRUE(kov_scep_pem_is_usable(cert + key, ""));
    EXPECT_FALSE(kov_scep_pem_is_usable(cert + other, ""));
    EXPECT_FALSE(kov_scep_pem_is_usable(cert, ""));
    EXPECT_FALSE(kov_scep_pem_is_usable(key, ""));
    EXPECT_FALSE(kov_scep_pem_is_usable("not pem", ""));
    // An enciphered key opens only with its passphrase.
    std::string enciphered;
    ASSERT_EQ(kovtest::run_command("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:s3cret -in '" + pki.key("client") +
                                   "' -out '" + pki.dir + "/scep_answer_test.key'"),
              0);
    enciphered = kovtest::read_file(pki.dir + "/scep_answer_test.key");
    EXPECT_TRUE(kov_scep_pem_is_usable(cert + enciphered, "s3cret"));
    EXPECT_FALSE(kov_scep_pem_is_usable(cert + enciphered, "wrong"));
    EXPECT_FALSE(kov_scep_pem_is_usable(cert + enciphered, ""));
}

}  // namespace
