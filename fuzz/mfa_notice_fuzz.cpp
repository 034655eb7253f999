// Multi-factor notices from the network: the option walk and the URL checks
// that follow it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "periphery/kov_mfa_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > KOV_MFA_DATAGRAM_MAX)
        return 0;  // the listener refuses longer datagrams before parsing
    std::string url;
    if (kov_mfa_parse(data, size, url) != KovMfaParse::Url)
        return 0;
    if (kov_mfa_url_scheme_ok(url)) {
        kov_mfa_url_host(url);
        kov_mfa_url_chars_fault(url);
    }
    kov_mfa_url_for_log(url);
    return 0;
}
