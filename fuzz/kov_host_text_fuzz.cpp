// Host texts and certificate names from peers and configurations, and
// request texts masked before logging.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kov_cert_name.h"
#include "kov_cred_text.h"
#include "kov_host_text.h"
#include "kov_secret_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    char out[KOV_STANDARD_HOST_SIZE];
    StandardizeIpv6Format(text.c_str(), out);
    size_t split = size / 2;
    std::string host = text.substr(0, split), pattern = text.substr(split);
    CheckDomainNameMatch(host.c_str(), pattern.c_str());
    kov_remove_password_from_xml(text.c_str());
    kov_mask_secrets_for_log(std::string_view(text));  // NUL bytes included
    return 0;
}
