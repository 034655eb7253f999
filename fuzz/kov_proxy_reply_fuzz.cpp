// Answers of an HTTP proxy to CONNECT, and of a captive-portal probe server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kov_captive_portal.h"
#include "kov_http_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    kov_http_proxy_reply_verdict(text, size);
    kov_http_header_length(text, size);
    std::string terminated(text, size);
    int status = 0;
    kov_captive_reply_verdict(terminated.c_str(), 204, "", &status);
    kov_captive_reply_verdict(terminated.c_str(), 200, "success", &status);
    return 0;
}
