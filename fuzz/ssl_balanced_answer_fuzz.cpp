// A load-balanced gateway's answer to the SSL tunnel request, any bytes:
// the reader accepts only addresses of their family at their places, and a
// refused answer leaves the result as it was.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/kov_ssl_balanced_answer.h"

namespace {

void check_address(const std::string& text, int family) {
    unsigned char address[16];
    if (!text.empty() && inet_pton(family, text.c_str(), address) != 1)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KovSslBalancedAnswer read;
    read.vip = "unchanged";
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    if (!kov_ssl_balanced_answer_read(answer, &read)) {
        if (read.vip != "unchanged")
            std::abort();
        return 0;
    }
    check_address(read.vip, AF_INET);
    check_address(read.innerGatewayIp, AF_INET);
    check_address(read.vip6, AF_INET6);
    check_address(read.innerGatewayIpv6, AF_INET6);
    if (read.vip.empty() && read.vip6.empty())
        std::abort();
    if (read.hasIpv6 != (size == KOV_SSL_BALANCED_ANSWER_IPV6))
        std::abort();
    return 0;
}
