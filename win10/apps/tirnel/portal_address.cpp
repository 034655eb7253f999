/*
 * Cuts a server URI down to its host and optional port by narrowing string views, with no general
 * URI parser. Bracketed IPv6, bare IPv6 and other hosts are told apart in that order, and
 * inet_pton decides what counts as IPv6. A malformed authority gives an empty string.
 */
#include "portal_address.h"

#include <arpa/inet.h>

namespace {

bool is_ipv6_literal(const std::string& text) {
    in6_addr address;
    return !text.empty() && inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

std::string kov_portal_bracket_ipv6(const std::string& portal) {
    return is_ipv6_literal(portal) ? "[" + portal + "]" : portal;
}

std::string kov_portal_from_uri(std::string_view uri) {
    std::string_view rest = uri;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty())
        return std::string();
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::string();
        // For "[fd00::1]" close is 8, so the 7 characters between the brackets are taken.
        std::string host(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!is_ipv6_literal(host))
            return std::string();
        if (after.empty())
            return "[" + host + "]";
        if (after.front() != ':' || !is_port(after.substr(1)))
            return std::string();
        return "[" + host + "]" + std::string(after);
    }
    // A bare IPv6 address (no brackets, so no port).
    if (std::string whole(authority); is_ipv6_literal(whole))
        return "[" + whole + "]";
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos)
        return std::string(authority);
    std::string_view host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (host.empty())
        return std::string();
    // A colon with nothing after it is dropped: "host:" gives "host".
    if (port.empty())
        return std::string(host);
    if (!is_port(port))
        return std::string();
    return std::string(authority);
}
