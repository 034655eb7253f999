/*
 * Checks the steps that turn a hip report into what is sent: inserting the managed block, encoding
 * all but the first 104 bytes, computing the digest of the encoded part and building a new head
 * with the user's identity. The order matters, because the digest is taken from the encoded report
 * and both go into the head. The steps run on one small sample report, and the limit on the
 * sending delay is checked separately through its setting.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string>

#include "tunnel/CControlManager.h"
#include "discovery_test_support.h"

namespace {

const char kReport[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report name=\"hip-report\">\n\t<md5-sum></md5-sum>\n"
    "\t<user-name>u</user-name>\n\t<categories>\n\t\t<entry name=\"host-info\">\n\t\t\t<os>Linux & more</os>\n"
    "\t\t</entry>\n\t</categories>\n</hip-report>\n";

// Computes the expected digest independently with OpenSSL. Each byte is printed without a leading
// zero, so 0x0a gives "a" and not "0a", and the text can have fewer than 32 digits.
std::string md5_hex_per_byte(const std::string& bytes) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    char part[3];
    for (unsigned char b : digest) {
        snprintf(part, sizeof part, "%x", b);
        out += part;
    }
    return out;
}

TEST(HipReport, ManagedBlockGoesBehindTheHostInfoLine) {
    CString report = CKovMSService::InsertManagedBlock(CString(kReport), 1, "SN1");
    std::string text = report.c_str();
    EXPECT_NE(text.find("\t\t<entry name=\"host-info\">\n\t\t\t<managed>yes</managed>\n"
                        "\t\t\t<serial-number>SN1</serial-number>\n\t\t\t<os>"),
              std::string::npos);
    // With 7 as the managed value and an empty serial number the block says "unknown". A report
    // without the host-info line comes back unchanged.
    EXPECT_NE(std::string(CKovMSService::InsertManagedBlock(CString(kReport), 7, "").c_str()).find("unknown"),
              std::string::npos);
    EXPECT_EQ(CKovMSService::InsertManagedBlock(CString("<hip-report/>"), 1, "SN1"), "<hip-report/>");
}

TEST(HipReport, EncodingKeepsTheHeadAndTheDigestCoversTheRest) {
    CString encoded = CKovMSService::EncodeHipReport(CString(kReport));
    std::string text = encoded.c_str();
    ASSERT_GT(text.size(), 104u);
    EXPECT_EQ(text.substr(0, 104), std::string(kReport).substr(0, 104));
    // The sample has line breaks after this point, so finding none shows that the rest was
    // changed.
    EXPECT_EQ(text.find('\n', 104), std::string::npos);  // the rest is encoded
    EXPECT_EQ(CKovMSService::HipReportDigest(encoded), md5_hex_per_byte(text.substr(104)).c_str());
    // Every digest byte below 16 gives one digit: the text is shorter than 32.
    bool shortDigestSeen = false;
    // The digest skips the 104 filler bytes and covers only the number. Roughly a third of all
    // digests have no byte below 16, so 64 tries are ample to meet a short one.
    for (int i = 0; i < 64 && !shortDigestSeen; ++i) {
        std::string candidate = std::string(104, 'h') + std::to_string(i);
        CString digest = CKovMSService::HipReportDigest(CString(candidate.c_str()));
        EXPECT_EQ(digest, md5_hex_per_byte(std::to_string(i)).c_str());
        shortDigestSeen = digest.GetLength() < 32;
    }
    EXPECT_TRUE(shortDigestSeen);
}

TEST(HipReport, MaximumSendingDelaySetting) {
    kovtest::ServiceStateDir dir;
    EXPECT_EQ(CKovMSService::GetHipMaxSendingDelaySeconds(), 1800);
    struct Case {
        const char* value;
        // 7200 is cut to 3600 and 0 is kept, while a negative value falls back to the default of
        // 1800.
        int seconds;
    } cases[] = {{"7200", 3600}, {"0", 0}, {"-1", 1800}, {"120", 120}};
    for (const Case& c : cases) {
        kovtest::put_setting("KovQvS", "Max_Hip_Report_Sending_Delay", c.value);
        EXPECT_EQ(CKovMSService::GetHipMaxSendingDelaySeconds(), c.seconds) << c.value;
    }
}

TEST(HipReport, HeadCarriesTheIdentity) {
    kovtest::ServiceStateDir dir;
    kovtest::DiscoveryService service;
    ASSERT_EQ(service.Init(), 0);
    // This name must replace the "u" that the sample report carries in its own user-name element.
    service.SetUserName("alice");
    CString encoded = CKovMSService::EncodeHipReport(CString(kReport));
    std::string head = service.BuildHipReportHead(encoded, "abc").c_str();
    EXPECT_EQ(head.substr(0, 52), std::string(kReport).substr(0, 52));
    EXPECT_NE(head.find("\t<md5-sum>abc</md5-sum>\n\t<user-name>alice</user-name>\n\t<domain>"), std::string::npos);
    EXPECT_NE(head.find("\t<host-id>" + std::string(service.m_device.GetHostId().c_str()) + "</host-id>\n"),
              std::string::npos);
    EXPECT_EQ(head.find("mobile-id"), std::string::npos);
    // The head ends with the address element still open, so the address has to follow it directly.
    EXPECT_EQ(head.substr(head.size() - 13), "\t<ip-address>");
    CControlManager::ReleaseInstance();
}

}  // namespace
