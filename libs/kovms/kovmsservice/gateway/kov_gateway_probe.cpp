/*
 * Gives the gateway probe its time source, works out how long a second connection attempt may
 * last, and verifies a certificate against a single CA file. The clock override is the one state
 * kept between calls, shared by all threads through an atomic pointer.
 */
#include "gateway/kov_gateway_probe.h"

#include <atomic>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "kov_log.h"
#include "kovplatform/clock.h"

namespace {

std::atomic<kov_probe_clock_fn> g_clock{nullptr};

}  // namespace

void kov_probe_set_clock(kov_probe_clock_fn clock) {
    g_clock = clock;
}

uint64_t kov_probe_now_ms() {
    // Loaded once, so the pointer tested is the one called even if another thread resets the clock
    // in between.
    kov_probe_clock_fn clock = g_clock.load();
    if (clock)
        return clock();
    return kovplatform::monotonic_ms();
}

uint32_t kov_probe_retry_cutoff(uint32_t cutoff_seconds, uint64_t seconds_spent) {
    // Widened to 64 bits so that doubling a large cutoff cannot overflow.
    uint32_t next = static_cast<uint32_t>(uint64_t{cutoff_seconds} * 2 / 5);
    if (next < 1)
        next = 1;
    // With a cutoff of 10, next is 4: 7 s spent gives 3, while 2 s or 12 s spent leaves 4.
    if (seconds_spent < cutoff_seconds && seconds_spent > next)
        next = cutoff_seconds - static_cast<uint32_t>(seconds_spent);
    return next;
}

bool kov_probe_cert_issued_by(X509* certificate, const char* ca_file) {
    if (!certificate || !ca_file || !ca_file[0])
        return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                           &X509_STORE_CTX_free);
    X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) : nullptr;
    // Only the given file: no default CA folder is added.
    if (!lookup || !context || X509_LOOKUP_load_file(lookup, ca_file, X509_FILETYPE_PEM) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) {
        KOV_DEBUG("Cannot load the trusted CAs of %s\n", ca_file);
        ERR_clear_error();
        return false;
    }
    const bool verified = X509_verify_cert(context.get()) == 1;
    if (!verified)
        KOV_DEBUG("Gateway certificate does not verify: %s\n",
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    // Failed checks leave entries in OpenSSL's per-thread error queue, which could mislead a later
    // TLS call's error check.
    ERR_clear_error();
    return verified;
}
