#pragma once
// A diagnostic server as the configuration names it ("[scheme://]host[:port]
// [/path]"): the URL its download test asks for, and the host and port its
// connect test goes to.
#include <cstdint>
#include <string>

struct KovServerTarget {
    std::string url;   // the text when it has "://", else "https://" + text
    std::string host;  // without brackets for an IPv6 literal
    uint16_t port = 443;
};

// false for a text without a host, or with a port that is not 1-65535.
bool kov_parse_server_target(const char* text, KovServerTarget& target);
