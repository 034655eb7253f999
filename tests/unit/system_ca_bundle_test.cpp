// The system's CA bundle in the trust stores: its CAs are trusted, and the
// bundle is read again when the file changes (it is kept between stores).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string>

#include "kovplatform/cert_store.h"
#include "scoped_state_dir.h"
#include "test_support.h"
#include "tls_peer.h"

using namespace kovplatform;

namespace {

// SSL_CERT_FILE names the bundle for the test's length.
class BundleFileVariable {
public:
    explicit BundleFileVariable(const std::string& path) {
        if (const char* old = getenv("SSL_CERT_FILE"))
            old_ = old;
        setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~BundleFileVariable() {
        if (old_)
            setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> old_;
};

TEST(SystemCaBundle, TrustedAndReadAgainWhenTheFileChanges) {
    const kovtest::TestPki& pki = kovtest::TestPki::http_set();
    ASSERT_TRUE(pki.ok()) << pki.error();
    kovtest::ScopedStateDir state;  // an empty ROOT store
    kovtest::TempDir dir;
    const std::string bundle = dir.file("bundle.pem");
    BundleFileVariable variable(bundle);
    // Each version is a new file put in place, as a system update does.
    auto install = [&](const std::string& content) {
        kovtest::write_file(dir.file("next.pem"), content);
        ASSERT_EQ(std::rename(dir.file("next.pem").c_str(), bundle.c_str()), 0);
    };
    const Certificate valid = Certificate::from_pem(kovtest::read_file(pki.cert("valid")));
    const std::string root = kovtest::read_file(pki.cert("root"));
    const std::string other = kovtest::read_file(pki.cert("client_ca"));

    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no bundle file
        bool trusted;
    } steps[] = {
        {"another CA only", other, false},
        {"the issuing root added", other + root, true},
        {"the same bundle again", std::nullopt, true},
        {"the root taken out", other, false},
        {"the root back", root, true},
        {"no bundle", std::string(), false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.content && step.content->empty())
            ASSERT_EQ(std::remove(bundle.c_str()), 0);
        else if (step.content)
            install(*step.content);
        const CertConditionSet found = validate_certificate_chain(valid, false);
        EXPECT_EQ(!found.contains(CertCondition::Untrusted), step.trusted);
    }
}

}  // namespace
