#include "kov_ssl_providers.h"

#include <mutex>

#include <openssl/provider.h>

#include "kov_log.h"

bool kov_ssl_load_legacy_provider() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the automatic load of the
        // default one, so both are loaded here.
        OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!def || !legacy)
            KOV_ERROR("Failed to load the %s provider\n", def ? "legacy" : "default");
        loaded = def && legacy;
    });
    return loaded;
}
