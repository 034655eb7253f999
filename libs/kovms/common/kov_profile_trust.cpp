#include "kov_profile_trust.h"

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/damaged_files.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"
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

using Infos = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

// The certificates of the file at path; null when there is no file or it
// cannot be read. A file whose text is not whole PEM certificates (cut
// short, damaged) is kept aside under a name of its own, and the user
// told: nothing of it is trusted, and the next configuration writes the
// file anew.
Infos read_root_cas(const std::string& path) {
    std::string text;
    if (path.empty() || !read_root_ca_file(path, text))
        return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Infos infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (infos || !bio)
        return infos;
    std::string line = "the portal's saved root CA file " + path + " cannot be read (it is not whole PEM certificates)";
    try {
        line += "; kept as " + kovplatform::keep_damaged_file_aside(path);
    } catch (const kovplatform::PlatformError& error) {
        line += std::string("; it cannot be kept aside: ") + error.what();
    }
    line += ", and none of it is trusted";
    KOV_ERROR("%s\n", line.c_str());
    kovplatform::platform_notice(line);
    return nullptr;
}

// The file's full path; empty (logged) when the local folder cannot be had.
std::string root_ca_file() {
    try {
        return kov_full_path(kRootCaFile);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("local folder unavailable, error 0x%X: %s\n", error.code(), error.what());
        return std::string();
    }
}

}  // namespace

std::string kov_profile_root_ca_path() {
    std::string path = root_ca_file();
    read_root_cas(path);  // a damaged file is kept aside before a check loads it
    return path;
}

std::vector<kovplatform::Certificate> kov_profile_root_cas() {
    std::vector<kovplatform::Certificate> roots;
    const std::string path = root_ca_file();
    Infos infos = read_root_cas(path);
    if (!infos)
        return roots;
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
