// Address texts from configurations through every address parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kov_inx_addr.h"

// The string copy adds the terminator that c_str() promises, as these parsers get no length; an
// embedded NUL ends the text early. Results are ignored, and prefix and v6 are simply overwritten
// by later calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    kov_inx_host_addr host;
    int prefix, family;
    kov_inx_addr_prefix_from_str(text.c_str(), &host, &prefix, &family);
    kov_inx_addr addr;
    kov_inx_addr_from_str(&addr, text.c_str());
    uint8_t v6[16];
    kov_in6_addr_from_str(text.c_str(), v6, &prefix);
    uint32_t v4;
    kov_util_parse_ipv4_subnet(text.c_str(), &v4, &prefix);
    kov_util_parse_ipv6_subnet(text.c_str(), v6, &prefix);
    return 0;
}
