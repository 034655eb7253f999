// Feeds arbitrary enrolment answers to their reader and the certificate
// and key check of their PEM text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kov_log.h"
#include "portal/kov_scep_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kov_debug_level = 1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    KovScepAnswer answer;
    if (kov_scep_parse_answer(text, answer) && !answer.pem.empty())
        kov_scep_pem_is_usable(answer.pem, answer.passphrase);
    // The PEM check on its own, with the first line as passphrase.
    const size_t end = text.find('\n');
    kov_scep_pem_is_usable(text, end == std::string::npos ? std::string() : text.substr(0, end));
    return 0;
}
