/*
 * Tells how many seconds the first certificate of a PEM file still has to run, folding an
 * unreadable file, a period not yet begun and a period already over into the same 0. Only the log
 * tells these cases apart.
 */
#include "kov_cert_expiration.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kov_log.h"

namespace {

// Seconds from now to when (negative when it lies in the past); false when
// the time cannot be read.
bool seconds_until(const ASN1_TIME* when, int64_t* seconds) {
    int days = 0, secs = 0;
    // The null start time makes OpenSSL measure from now. Days and seconds never differ in sign,
    // so the sum holds both ways: 1 day and 3600 seconds give 90000, -1 and -3600 give -90000.
    if (!when || ASN1_TIME_diff(&days, &secs, nullptr, when) != 1)
        return false;
    *seconds = static_cast<int64_t>(days) * 86400 + secs;
    return true;
}

}  // namespace

int32_t kov_verify_cert_expiration(const char* path, int64_t warn_seconds) {
    BIO* bio = path ? BIO_new_file(path, "rb") : nullptr;
    if (!bio) {
        KOV_ERROR("Failed to BIO_new_file for %s\n", path ? path : "(null)");
        ERR_clear_error();
        return 0;
    }
    int64_t result = 0;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
        KOV_ERROR("Failed to PEM_read_bio_X509 for: %s\n", path);
        ERR_clear_error();
    } else {
        int64_t to_start = 0, to_end = 0;
        if (!seconds_until(X509_get0_notBefore(cert), &to_start) || !seconds_until(X509_get0_notAfter(cert), &to_end)) {
            KOV_ERROR("Failed to read the validity period of %s\n", path);
            ERR_clear_error();
        } else if (to_start > 0) {
            KOV_DEBUG("The cert %s is not valid yet.\n", path);
        } else if (to_end < 0) {
            KOV_DEBUG("The cert %s has expired.\n", path);
        } else {
            // The cap keeps the cast at the return in range: 36500 days are 3153600000 seconds,
            // which would not fit, so 2147483647 is returned.
            result = to_end > INT32_MAX ? INT32_MAX : to_end;
            if (result < warn_seconds)
                KOV_DEBUG("The cert is to expire in %lld seconds which is less than 7 days.\n",
                          static_cast<long long>(result));
            else
                KOV_DEBUG("The cert %s is valid for expiration.\n", path);
        }
        X509_free(cert);
    }
    BIO_free(bio);
    KOV_DEBUG("kov_verify_cert_expiration returns %ld\n", static_cast<long>(result));
    return static_cast<int32_t>(result);
}
