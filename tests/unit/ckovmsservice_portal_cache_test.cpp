// The cached portal configuration, its digest and the cookie files: names
// (computed again in python), the cipher (read back with `openssl enc`),
// the tamper check and what survives a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "translate_key.h"

namespace {

constexpr char kPortal[] = "portal.example.test";
constexpr char kUser[] = "alice";

std::string fixture(const std::string& name) {
    return kovtest::read_file(kovtest::source_dir() + "/data/portal_config/" + name);
}

// The code is placed between double quotes on a command line, so it must keep to single quotes. A
// failing script marks the test as failed but does not stop it; the caller still gets whatever was
// printed.
std::string python(const std::string& code) {
    int status = -1;
    std::string out = kovtest::command_output("/usr/bin/python3 -c \"" + code + "\"", &status);
    EXPECT_EQ(status, 0) << code;
    return out;
}

// Deciphers a file with openssl rather than with the service's own code, so an error made alike in
// writing and reading would still show. The exit status goes to the caller, because a wrong key or
// damaged padding can make openssl fail.
std::string openssl_decipher(const std::string& path, int* status) {
    return kovtest::command_output("openssl enc -d -aes-256-cbc -nosalt -K " + kovtest::translate_key_hex() +
                                       " -iv 00000000000000000000000000000000 -in " + path,
                                   status);
}

class PortalCacheTest : public ::testing::Test {
protected:
    void SetUp() override { start(service_); }
    void TearDown() override { service_.StopServer(); }
    // Takes the service as a parameter so that the restart test can prepare a second one in the
    // same way. The portal and user are set before the file names are worked out, since the names
    // are a hash of both.
    void start(kovtest::TestService& service) {
        ASSERT_EQ(service.Init(), 0);
        service.SetPortal(kPortal);
        service.SetUserNames(kUser, "");
        service.GetCachedPortalCfgOldNewFileName(kPortal, kUser);
    }
    // Computes the MD5 of "portal.example.test_alice" as the file names spell it. The format is
    // '%x' and not '%02x', so a byte below 16 gives one digit: 0x0a becomes "a", and the name can
    // be shorter than 32 characters. Padding the digits here would no longer match the service's
    // names.
    std::string hexName() {
        return python("import hashlib;print(''.join('%x' % b for b in hashlib.md5(b'" + std::string(kPortal) + "_" +
                      kUser + "').digest()),end='')");
    }

    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

TEST_F(PortalCacheTest, CacheFileDigestAndNames) {
    const std::string text = fixture("full.xml");
    const std::string hex = hexName();
    EXPECT_EQ(std::string(service_.GetCachedPortalCfgFileName().c_str()), "KovPortalCfg_" + hex + ".dat");
    EXPECT_EQ(std::string(service_.GetCachedPortalDigestFileName().c_str()), "KovPCD_" + hex + ".dat");
    ASSERT_TRUE(service_.ProcessPortalConfig(text.c_str()));

    const std::string cache = dir_.file("KovPortalCfg_" + hex + ".dat");
    struct stat info {};
    ASSERT_EQ(stat(cache.c_str(), &info), 0);
    // Only the owner may read or write the cache, as it holds the portal's whole answer.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    int status = -1;
    std::string plain = openssl_decipher(cache, &status);
    ASSERT_EQ(status, 0);
    // The terminating null byte is enciphered along with the text, so the plain text is one byte
    // longer than the fixture.
    EXPECT_EQ(plain, text + std::string(1, '\0'));
    std::string digestFile = openssl_decipher(dir_.file("KovPCD_" + hex + ".dat"), &status);
    EXPECT_EQ(digestFile, std::string("digest-abc") + std::string(1, '\0'));

    // The SHA-1 of the text is stored as 20 binary bytes.
    std::string stored;
    // The stored hash is found under the cache file's own name, which ties each hash to one portal
    // and user.
    ASSERT_EQ(CKovRegKey("KovQvS", 1).GetRegBinary(("KovPortalCfg_" + hex + ".dat").c_str(), stored), 0);
    // Python hashes the text from a file, which spares quoting the XML on a command line.
    kovtest::write_file(dir_.file("text.xml"), text);
    std::string expected = python("import hashlib,sys;sys.stdout.write(hashlib.sha1(open('" + dir_.file("text.xml") +
                                  "','rb').read()).hexdigest())");
    EXPECT_EQ(kovtest::hex(stored.data(), stored.size()), expected);

    // The user's cookie from "portal-userauthcookie", URL-encoded and
    // enciphered, 0600.
    service_.GetPolicyForClient();
    CString cookie;
    ASSERT_TRUE(service_.GetPortalUserAuthCookie(kUser, cookie));
    // Letters and digits are the same before and after URL encoding, so this value does not show
    // which form is kept; UpdateNewCookie below does.
    EXPECT_STREQ(cookie.c_str(), "PORTALCOOKIE0123456789");
    std::string cookieHex = hexName();  // same portal and user
    ASSERT_EQ(stat(dir_.file("KovPUAC_" + cookieHex + ".dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The pre-logon name hashes the portal alone, with no user.
    std::string prelogon = python("import hashlib;print(''.join('%x' % b for b in hashlib.md5(b'" +
                                  std::string(kPortal) + "').digest()),end='')");
    EXPECT_STREQ(service_.GetPortalPrelogonAuthCookieFileName(kPortal).c_str(),
                 ("KovPPAC_" + prelogon + ".dat").c_str());
    // The file exists even so and holds the word "empty" with its null byte, not zero bytes of
    // content.
    std::string encodedEmpty = openssl_decipher(dir_.file("KovPPAC_" + prelogon + ".dat"), &status);
    EXPECT_EQ(encodedEmpty, std::string("empty") + std::string(1, '\0'));

    // A restart: a new service object over the same state directory.
    kovtest::TestService again;
    // Nothing is handed over in memory, so all that the new object knows must come from the files
    // and settings the first one wrote.
    start(again);
    EXPECT_TRUE(again.RestoreCachedPortalConfig());
    EXPECT_EQ(again.GetPortalStatus(), 2);
    EXPECT_STREQ(again.UnserializePortalConfigDigest().c_str(), "digest-abc");
    ASSERT_TRUE(again.GetPortalUserAuthCookie(kUser, cookie));
    EXPECT_STREQ(cookie.c_str(), "PORTALCOOKIE0123456789");
    ASSERT_NE(again.GetPortalConfig(), nullptr);
    EXPECT_STREQ(again.GetConfigAttrValue("portal-name", "").c_str(), "Fixture Portal");
    // TearDown stops only the fixture's service, so this one is stopped here.
    again.StopServer();
}

TEST_F(PortalCacheTest, AlteredOrUnsignedCacheIsRefused) {
    const std::string text = fixture("minimal.xml");
    const std::string name = "KovPortalCfg_" + hexName() + ".dat";
    const std::string cache = dir_.file(name);

    // Altered content enciphered again with the right key: the digest
    // refuses it and the file goes.
    ASSERT_TRUE(service_.ProcessPortalConfig(text.c_str()));
    std::string altered = text;
    // The replacement has the same length, so the altered text differs from the original in its
    // content only.
    altered.replace(altered.find("gw1"), 3, "gwX");
    // The null byte is added because the service stores one too; without it the file would differ
    // from a real cache in more than the altered name.
    kovtest::write_file(dir_.file("altered.xml"), altered + std::string(1, '\0'));
    ASSERT_EQ(kovtest::run_command("openssl enc -aes-256-cbc -nosalt -K " + kovtest::translate_key_hex() +
                                   " -iv 00000000000000000000000000000000 -in " + dir_.file("altered.xml") +
                                   " -out " + cache),
              0);
    kovtest::LogCapture log(5);
    EXPECT_FALSE(service_.RestoreCachedPortalConfig());
    EXPECT_TRUE(log.contains("Cahced portal is tampered. Ignore\n"));
    // The refused file is deleted, which is why each later part processes the configuration again
    // to get a fresh cache and hash.
    EXPECT_FALSE(kovtest::file_exists(cache));

    // One changed byte of the cipher text: refused.
    ASSERT_TRUE(service_.ProcessPortalConfig(text.c_str()));
    std::string bytes = kovtest::read_file(cache);
    // In CBC mode a changed byte garbles its own block and one bit of the next. The padding sits
    // in the last block, so deciphering may still succeed and the hash has to catch the change.
    bytes[bytes.size() / 2] ^= 0x01;
    kovtest::write_file(cache, bytes);
    EXPECT_FALSE(service_.RestoreCachedPortalConfig());

    // A cache whose digest was never stored is refused like a tampered one.
    ASSERT_TRUE(service_.ProcessPortalConfig(text.c_str()));
    // Overwrites the hash that was just stored with a value of zero length.
    CKovRegKey("KovQvS", 1).SetRegBinary(name.c_str(), "", 0);
    EXPECT_FALSE(service_.RestoreCachedPortalConfig());
    EXPECT_FALSE(kovtest::file_exists(cache));

    // And the untouched cache comes back.
    ASSERT_TRUE(service_.ProcessPortalConfig(text.c_str()));
    // Shows that the refusals above came from the changes made and not from the setup, and that
    // processing repairs both the file and its hash after a deletion.
    EXPECT_TRUE(service_.RestoreCachedPortalConfig());
}

TEST_F(PortalCacheTest, UpdateNewCookie) {
    const char* answer = "<policy><portal-userauthcookie>NEWNEWNEW1</portal-userauthcookie>"
                         "<scep-cert-auth-cookie>S2</scep-cert-auth-cookie></policy>";
    std::string cached = "<policy><portal-userauthcookie>OLDOLDOLD1</portal-userauthcookie>"
                         "<scep-cert-auth-cookie>S1-longer</scep-cert-auth-cookie><x/></policy>";
    // The cached text goes in as a bare pointer without a size, so it can only be overwritten in
    // place. "NEWNEWNEW1" and "OLDOLDOLD1" both have 10 characters, so the new value fits exactly.
    service_.UpdateNewCookie(answer, cached.data(), "portal-userauthcookie");
    EXPECT_NE(cached.find("<portal-userauthcookie>NEWNEWNEW1</portal-userauthcookie>"), std::string::npos);
    CString cookie;
    ASSERT_TRUE(service_.GetPortalUserAuthCookie(kUser, cookie));
    EXPECT_STREQ(cookie.c_str(), "NEWNEWNEW1");

    // Different length: the cached text keeps its value, the cookie file
    // takes the new one.
    const char* longer = "<policy><portal-userauthcookie>a b+longer/cookie</portal-userauthcookie></policy>";
    std::string before = cached;
    // The new value has 17 characters against 10 in the cached text, so writing it in place would
    // run over the tags behind it.
    service_.UpdateNewCookie(longer, cached.data(), "portal-userauthcookie");
    EXPECT_EQ(cached, before);
    ASSERT_TRUE(service_.GetPortalUserAuthCookie(kUser, cookie));
    EXPECT_STREQ(cookie.c_str(), "a+b%2blonger%2fcookie") << "kept URL-encoded";
    // "S2" has 2 characters and "S1-longer" has 9: a shorter value is not written either, since
    // the rest of the old one would remain.
    service_.UpdateNewCookie(answer, cached.data(), "scep-cert-auth-cookie");
    EXPECT_EQ(cached, before) << "lengths differ";
    // A tag that is in neither text, and below it an answer whose tag is never closed, change
    // nothing.
    service_.UpdateNewCookie(answer, cached.data(), "missing-tag");
    service_.UpdateNewCookie("<policy><portal-userauthcookie>", cached.data(), "portal-userauthcookie");
    EXPECT_EQ(cached, before);

    // Every byte of a pre-login cookie may take three characters.
    const std::string slashes(40, '/');
    std::string expected;
    // Each slash becomes "%2f", so 40 characters grow to 120, and a buffer sized for the input
    // would be too small.
    for (size_t i = 0; i < slashes.size(); ++i)
        expected += "%2f";
    EXPECT_STREQ(service_.GetPreloginCookieEncoded(slashes.c_str(), 40).c_str(), expected.c_str());
    // The length argument decides and not the text: with 0 the "x" is ignored.
    EXPECT_TRUE(service_.GetPreloginCookieEncoded("x", 0).IsEmpty());

    // A cookie cleared with a null value deletes its file.
    service_.SetPortalUserAuthCookie(kUser, nullptr);
    EXPECT_FALSE(service_.GetPortalUserAuthCookie(kUser, cookie));
}

}  // namespace

// While the portal takes the user from the client certificate, the portal's
// files and requests name that user, URL-encoded; otherwise the login user.
TEST(PortalUserName, IsTheCertificateUserWhileTheCertificateLogsIn) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    service.SetUserNames(kUser, "");
    service.m_portalStage.ccUserName = "bob@corp.example";
    service.m_portalStage.ccUserNameEncoded = "bob%40corp.example";
    // Both user names stay set for the whole test, so the flag alone makes the difference between
    // the two results.
    service.m_portalStage.autosubmit = true;
    EXPECT_STREQ(service.GetPortalUserName().c_str(), "bob%40corp.example");
    service.m_portalStage.autosubmit = false;
    EXPECT_STREQ(service.GetPortalUserName().c_str(), kUser);
}
