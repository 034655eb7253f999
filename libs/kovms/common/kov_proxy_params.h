#pragma once
// The HTTP proxy record. A proxy is used only when the host is not empty and
// the port is not 0.
#include <cstdint>

struct ProxyParams {
    char host[128];      // name, IPv4 literal, or IPv6 literal (also in brackets)
    char user[128];      // empty for none
    char password[512];  // empty for none; never logged
    uint16_t port;
};

inline bool kov_proxy_in_use(const ProxyParams* proxy) {
    return proxy && proxy->host[0] != '\0' && proxy->port != 0;
}
