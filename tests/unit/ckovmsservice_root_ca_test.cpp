// Root CAs and client certificates of the configuration as files and store
// entries, read back with the openssl tools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "config/CKovPortalCfg.h"
#include "kovplatform/cert_store.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

std::string fixture(const std::string& name) {
    return kovtest::read_file(kovtest::source_dir() + "/data/portal_config/" + name);
}

// Applies configurations to a running service and compares the exported files and the certificate
// stores with what each configuration lists.
class RootCaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        // Root CAs go into the store only when the portal's certificate is verified, so this is on
        // by default here and ImportOnlyWhenAllowed switches it off.
        service_.m_portalValues.m_bVerifyPortalCertificate = true;
    }
    void TearDown() override { service_.StopServer(); }
    // Parses a fixture, hands it to the service and exports the trust file. A failed ASSERT leaves
    // only this function, and the calling test goes on.
    void apply(const char* name) {
        auto* cfg = new CKovPortalCfg();
        ASSERT_EQ(cfg->ParseConfig(fixture(name).c_str(), ""), 0) << name;
        service_.SetPortalConfig(cfg);
        ASSERT_TRUE(service_.ExportTrustedCA());
    }
    // The subjects of the certificates in "tca.cer", as openssl lists them.
    std::string tca_subjects() {
        // Wrapping the file in PKCS#7 lets openssl list every certificate in it, where reading it
        // as a single certificate would show just the first. The grep drops the issuer lines.
        std::string out;
        kovtest::run_args({"sh", "-c",
                           "openssl crl2pkcs7 -nocrl -certfile '" + dir_.file("tca.cer") +
                               "' | openssl pkcs7 -print_certs -noout | grep '^subject'"},
                          &out);
        return out;
    }
    size_t root_store_size() { return kovplatform::CertStore::root().enumerate().size(); }

    // Declared before the service, so the directory is there when the service is built and is
    // removed only after the service is destroyed.
    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

TEST_F(RootCaTest, TrustFileAndStoreHoldExactlyTheConfiguredCAs) {
    apply("full.xml");
    EXPECT_EQ(tca_subjects(), "subject=CN = Kovtest Root One\nsubject=CN = Kovtest Root Two\n");
    EXPECT_EQ(root_store_size(), 2u);
    struct stat info {};
    ASSERT_EQ(stat(dir_.file("tca.cer").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Applied to the same service without any cleanup, so the second root must be taken out of
    // both the file and the store by the export itself.
    apply("full_one_ca.xml");
    EXPECT_EQ(tca_subjects(), "subject=CN = Kovtest Root One\n");
    EXPECT_EQ(root_store_size(), 1u) << "no stale CA stays in the store";

    kovtest::LogCapture log(4);
    apply("minimal.xml");
    // A configuration without root CAs removes the trust file, yet the export still reports
    // success, as apply asserts it.
    EXPECT_FALSE(kovtest::file_exists(dir_.file("tca.cer")));
    EXPECT_TRUE(log.contains("Optional tag root-ca does not exist.\n", 4));
    EXPECT_EQ(root_store_size(), 0u);
}

TEST_F(RootCaTest, ImportOnlyWhenAllowed) {
    kovtest::put_setting("KovQvS", "DisableImportCA", "1");
    {
        kovtest::LogCapture log(5);
        apply("full.xml");
        EXPECT_TRUE(log.contains("Importing CA certificate to trusted store is disabled\n"));
        // Only the reason that applies is logged. The setting stops the import into the store but
        // not the writing of tca.cer.
        EXPECT_FALSE(log.contains("Skip importing"));
    }
    EXPECT_EQ(tca_subjects(), "subject=CN = Kovtest Root One\nsubject=CN = Kovtest Root Two\n");
    EXPECT_EQ(root_store_size(), 0u);
    kovtest::put_setting("KovQvS", "DisableImportCA", "0");
    // The setting allows the import again, so the skipped certificates are now down to the missing
    // verification alone.
    service_.m_portalValues.m_bVerifyPortalCertificate = false;
    kovtest::LogCapture log(5);
    apply("full.xml");
    EXPECT_TRUE(log.contains("Skip importing trusted root CA to store because portal's server certificate is not "
                             "verified\n"));
    EXPECT_EQ(root_store_size(), 0u);
    EXPECT_EQ(service_.ImportRootCA("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----", 55), -1);
}

TEST_F(RootCaTest, ClientCertificateFiles) {
    apply("full.xml");
    ASSERT_TRUE(service_.ExportClientCert(false));
    // The gateways' certificate also lands in MY, where requests choose.
    EXPECT_EQ(kovplatform::CertStore::my().enumerate().size(), 1u);
    ASSERT_TRUE(service_.ExportClientCert(true));
    // The call with false writes the cc files and the one with true the lmx_cc files. As they hold
    // key material, only the owner may read or write them.
    for (const char* name : {"cc.cer", "cc.pfx", "lmx_cc.cer", "lmx_cc.pfx"}) {
        struct stat info {};
        ASSERT_EQ(stat(dir_.file(name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    std::string out;
    // Opening the file with the fixture's passphrase shows that the export is protected with the
    // configured one. The options leave out keys and CA certificates, so the name found below is
    // the client's.
    ASSERT_EQ(kovtest::run_args({"openssl", "pkcs12", "-in", dir_.file("lmx_cc.pfx"), "-passin", "pass:fixture-pass",
                                 "-nokeys", "-clcerts"},
                                &out),
              0);
    EXPECT_NE(out.find("kovtest-user"), std::string::npos);
    EXPECT_GT(service_.m_credentials.m_nClientCertPassphraseLen, 0u);
    EXPECT_GT(service_.m_credentials.m_nLmxCertPassphraseLen, 0u);
    EXPECT_TRUE(service_.ExportClientCert());
    // Exporting again does not add a second copy to the store.
    EXPECT_EQ(kovplatform::CertStore::my().enumerate().size(), 1u);

    apply("minimal.xml");
    // Having no client certificate counts as success, and the export left by the previous
    // configuration is deleted.
    EXPECT_TRUE(service_.ExportClientCert(false));
    EXPECT_FALSE(kovtest::file_exists(dir_.file("cc.pfx"))) << "the old export is gone";
}

}  // namespace
