#include "kov_ssl_providers.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "kov_log.h"

namespace {

// Holds the loaded providers and gives them back at process exit, before
// the library's own clean-up (which was registered earlier).
struct LoadedProviders {
    OSSL_PROVIDER* def = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    ~LoadedProviders() {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (def)
            OSSL_PROVIDER_unload(def);
    }
};

LoadedProviders& loaded_providers() {
    // The library registers its exit handler when it initialises; doing
    // that first makes the providers' release run before it.
    OPENSSL_init_crypto(0, nullptr);
    static LoadedProviders providers;
    return providers;
}

}  // namespace

bool kov_ssl_load_legacy_provider() {
    static std::once_flag once;
    static LoadedProviders& providers = loaded_providers();
    static bool loaded = false;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the automatic load of the
        // default one, so both are loaded here.
        providers.def = OSSL_PROVIDER_load(nullptr, "default");
        providers.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!providers.def || !providers.legacy)
            KOV_ERROR("Failed to load the %s provider\n", providers.def ? "legacy" : "default");
        loaded = providers.def && providers.legacy;
    });
    return loaded;
}
