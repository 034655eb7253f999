/*
 * Expected field names, one list per request, for comparing with the names a request really
 * carries. Comparing whole vectors checks order as well as presence.
 */
#pragma once
// The form fields of the gateway's pre-login, login and reconnect requests,
// in the order the client sends them.
#include <string>
#include <vector>

namespace kovtest {

inline const std::vector<std::string> kGatewayPreloginFields = {
    "tmp", "clientVer", "host-id", "clientos", "os-version", "ipv6-support", "default-browser", "cas-support"};

// Order differs between requests: here os-version comes before clientos, in the pre-login list
// after it.
inline const std::vector<std::string> kGatewayLoginFields = {
    "prot",           "server",         "inputStr",       "jnlpReady",     "user",
    "passwd",         "computer",       "ok",             "direct",        "clientVer",
    "os-version",     "preferred-ip",   "preferred-ipv6", "clientos",      "clientqvversion",
    "portal-userauthcookie", "portal-prelogonuserauthcookie", "host-id",   "prelogin-cookie",
    "ipv6-support",   "client-ip",      "client-ipv6",    "internal",      "serialno",
    "connect-method", "selection-type", "token",          "host",          "gw",
    "gateway-name"};

// The names differ from the login's too: protocol here, prot there.
inline const std::vector<std::string> kGatewayReconnectFields = {"protocol", "host", "computer", "direct",
                                                                 "clientVer"};

}  // namespace kovtest
