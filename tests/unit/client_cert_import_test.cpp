// Importing a client certificate: PKCS#12 files made by the openssl tool
// (with and without the legacy algorithms) and PEM; the kept file reads back
// with the openssl tool.
#include <gtest/gtest.h>

#include <cstdlib>

#include "conversation_test_support.h"
#include "kov_server_msg.h"

namespace {

class CertImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One key and certificate are packed in three ways: PKCS#12 with current algorithms,
        // PKCS#12 with legacy ones, and a PEM holding both parts. The && chain makes any failing
        // step fail the set-up.
        std::string cmd = "cd " + f_.dir.path() +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                          "-subj /CN=client >/dev/null 2>&1"
                          " && openssl pkcs12 -export -in cert.pem -inkey key.pem -out modern.p12 -passout pass:s3cr%t "
                          ">/dev/null 2>&1"
                          " && openssl pkcs12 -export -legacy -in cert.pem -inkey key.pem -out legacy.p12 "
                          "-passout pass:s3cr%t >/dev/null 2>&1"
                          " && cat cert.pem key.pem > both.pem";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Builds the request document and calls the handler directly. fromPlugin is passed separately
    // and is not part of the request, so the request's content cannot claim it.
    int Import(const std::string& path, const char* passcode, bool fromPlugin = false) {
        CObjDB request(nullptr, "request");
        CObj(request.GetRootNode()).SetString("type", "import-certificate");
        CObj(request.GetRootNode()).SetString("client-cert-path", path.c_str());
        CObj(request.GetRootNode()).SetString("client-cert-passcode", passcode);
        return f_.service->ProcessServerImportClientCert(0, &request, fromPlugin);
    }
    // openssl exits with 0 only when it can open the file with this passcode, so this checks both
    // the file and its password. The -legacy switch is needed for files that use the old
    // algorithms.
    bool ReadsBack(const char* passcode, bool legacy = false) {
        std::string cmd = std::string("openssl pkcs12 ") + (legacy ? "-legacy " : "") + "-info -noout -in " + f_.dir.file("kov_client_cert.pfx") + " -passin pass:" +
                          passcode + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    kovtest::ConversationFixture f_;
};

TEST_F(CertImportTest, Pkcs12AndPemImportAndReadBack) {
    for (const char* name : {"modern.p12", "legacy.p12", "both.pem"}) {
        // Removes the file kept by the previous round, so that ReadsBack cannot succeed on an old
        // import. In the first round there is nothing to remove, and the result is ignored.
        std::remove(f_.dir.file("kov_client_cert.pfx").c_str());
        EXPECT_EQ(Import(f_.dir.file(name), "s3cr%t"), 0) << name;
        // A PKCS#12 file is kept as it came; a PEM file is written as PKCS#12.
        EXPECT_TRUE(ReadsBack("s3cr%t", std::string(name) == "legacy.p12")) << name;
        EXPECT_TRUE(kovtest::file_exists(f_.dir.file("kov_client_cert_passcode.dat")));
        EXPECT_NE(f_.agent.LastReply("import-certificate").find("<status>Success</status>"), std::string::npos);
    }
}

TEST_F(CertImportTest, FailuresSetTheLastErrorAndReportFailed) {
    EXPECT_EQ(Import(f_.dir.file("modern.p12"), "wrong"), -1);
    EXPECT_STREQ(f_.service->GetLastError().c_str(), ": passcode is not correct!");
    // A wrong passcode is noticed before anything is kept.
    EXPECT_FALSE(kovtest::file_exists(f_.dir.file("kov_client_cert.pfx")));
    EXPECT_NE(f_.agent.LastReply("import-certificate").find("<status>Failed</status>"), std::string::npos);

    // A PEM file has to be turned into PKCS#12, which needs the private key; cert.pem holds only
    // the certificate.
    EXPECT_EQ(Import(f_.dir.file("cert.pem"), "s3cr%t"), -1) << "PEM without its key";
    EXPECT_STREQ(f_.service->GetLastError().c_str(), ": PEM client cert file cannot be converted into a PKCS12 cert!");

    EXPECT_EQ(Import(f_.dir.file("missing.p12"), "x"), -1);
    EXPECT_STREQ(f_.service->GetLastError().c_str(), ": client cert file doesn't exist!");
}

TEST_F(CertImportTest, PathsOutsideTheStateDirectoryOnlyFromThePlugin) {
    kovtest::TempDir outside;
    std::string copy = "cp " + f_.dir.file("modern.p12") + " " + outside.file("c.p12");
    ASSERT_EQ(std::system(copy.c_str()), 0);
    // The same bytes import from inside the state directory, so only the location can cause this
    // refusal.
    EXPECT_EQ(Import(outside.file("c.p12"), "s3cr%t"), -1);
    // This path begins with the state directory but climbs out again through "..", so comparing
    // prefixes alone would accept it. Only the last folder name of the outside path is added:
    // "/tmp/abc" gives "abc". It reaches the file only if both directories have the same parent.
    EXPECT_EQ(Import(f_.dir.path() + "/../" + outside.path().substr(outside.path().rfind('/') + 1) + "/c.p12",
                     "s3cr%t"),
              -1);
    // The path refused above is accepted once the request is marked as coming from the plugin.
    EXPECT_EQ(Import(outside.file("c.p12"), "s3cr%t", true), 0);
}

}  // namespace
