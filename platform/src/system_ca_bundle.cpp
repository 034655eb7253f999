/*
 * Fills an X509_STORE with the system's CAs and decodes the bundle file again just when its
 * identity has changed. add_system_trust passes each store to one process-wide SystemBundle, which
 * compares a fresh stat of the file with the version it last read and adds the cached certificates
 * and CRLs. The folder and URI lookups are attached to each store anew, and the thread's OpenSSL
 * error queue is emptied last.
 */
#include "system_ca_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "openssl_handles.h"

namespace kovplatform::detail {
namespace {

struct InfoStackDeleter {
    void operator()(STACK_OF(X509_INFO) * stack) const { sk_X509_INFO_pop_free(stack, X509_INFO_free); }
};
using InfoStackHandle = std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter>;

// What identifies one version of the bundle file.
struct FileVersion {
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileVersion& other) const {
        return path == other.path && present == other.present && device == other.device &&
               inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileVersion bundle_version() {
    FileVersion version;
    // In a process with raised privileges secure_getenv gives null, so the caller's environment
    // can't choose the bundle.
    const char* path = secure_getenv(X509_get_default_cert_file_env());
    version.path = path ? path : X509_get_default_cert_file();
    struct stat status{};
    if (stat(version.path.c_str(), &status) == 0) {
        version.present = true;
        version.device = status.st_dev;
        version.inode = status.st_ino;
        version.size = status.st_size;
        version.modified = status.st_mtim;
    }
    return version;
}

InfoStackHandle read_bundle(const FileVersion& version) {
    if (!version.present)
        return nullptr;
    BioHandle bio(BIO_new_file(version.path.c_str(), "r"));
    if (!bio)
        return nullptr;
    return InfoStackHandle(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

class SystemBundle {
public:
    void add_to(X509_STORE* store) {
        // The stat comes before the read: a file replaced in between is kept under its older
        // version, so the next call sees a difference and reads again.
        FileVersion version = bundle_version();
        std::lock_guard lock(mutex_);
        if (!read_ || !(version == version_)) {
            infos_ = read_bundle(version);
            version_ = std::move(version);
            // A failed read counts too: infos_ stays null and is not tried again until the version
            // changes.
            read_ = true;
        }
        if (!infos_)
            return;
        for (int i = 0; i < sk_X509_INFO_num(infos_.get()); ++i) {
            // The store takes its own references, so the cached stack keeps its entries for the
            // next store.
            const X509_INFO* info = sk_X509_INFO_value(infos_.get(), i);
            if (info->x509)
                X509_STORE_add_cert(store, info->x509);
            if (info->crl)
                X509_STORE_add_crl(store, info->crl);
        }
    }

private:
    std::mutex mutex_;
    bool read_ = false;
    FileVersion version_;
    InfoStackHandle infos_;
};

}  // namespace

void add_system_trust(X509_STORE* store) {
    static SystemBundle bundle;
    bundle.add_to(store);
    if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* uris = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
        X509_LOOKUP_add_store(uris, nullptr);
    // Errors left queued here could be taken by a later TLS call on this thread for its own.
    ERR_clear_error();
}

}  // namespace kovplatform::detail
