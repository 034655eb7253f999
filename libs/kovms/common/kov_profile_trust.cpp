#include "kov_profile_trust.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"

namespace {

constexpr char kRootCaFile[] = "tca.cer";
// Far more than the root CAs a configuration carries.
constexpr size_t kMaxRootCaBytes = 1u << 20;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// The whole file into text; false when it is not there, or (logged) when it
// is larger than the bound or cannot be read.
bool read_root_ca_file(const std::string& path, std::string& text) {
    try {
        return kovplatform::read_private_file(path, kMaxRootCaBytes, text);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("The trusted root ca file cannot be read (at most %u bytes); none of it is trusted. Error 0x%X: %s\n",
                  static_cast<unsigned>(kMaxRootCaBytes), error.code(), error.what());
        return false;
    }
}

}  // namespace

std::string kov_profile_root_ca_path() {
    try {
        return kov_full_path(kRootCaFile);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("local folder unavailable, error 0x%X: %s\n", error.code(), error.what());
        return std::string();
    }
}

std::vector<kovplatform::Certificate> kov_profile_root_cas() {
    std::vector<kovplatform::Certificate> roots;
    const std::string path = kov_profile_root_ca_path();
    std::string text;
    if (path.empty() || !read_root_ca_file(path, text))
        return roots;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!infos) {
        KOV_ERROR("The trusted root ca file %s cannot be read; none of it is trusted.\n", path.c_str());
        return roots;
    }
    try {
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i)
            if (X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509)
                roots.emplace_back(certificate, nullptr, std::vector<X509*>{});
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("The trusted root ca file %s cannot be taken, error 0x%X: %s\n", path.c_str(), error.code(),
                  error.what());
        roots.clear();
    }
    KOV_DUMP("%u trusted root ca(s) in %s\n", static_cast<unsigned>(roots.size()), path.c_str());
    return roots;
}
