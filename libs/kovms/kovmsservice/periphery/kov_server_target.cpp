/*
 * Splits a server text into the URL for a download and the host and port for a connect. The scheme
 * and path are skipped by position, what is left is split at brackets or at a lone colon, and
 * parse_port checks the port digits. The text "[::1]:8443/x" gives host ::1 and port 8443.
 */
#include "periphery/kov_server_target.h"

#include <cctype>

namespace {

bool parse_port(const std::string& text, uint16_t& port) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool kov_parse_server_target(const char* text, KovServerTarget& target) {
    target = KovServerTarget{};
    if (!text)
        return false;
    const std::string server(text);
    const size_t scheme = server.find("://");
    target.url = scheme == std::string::npos ? "https://" + server : server;
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = server.find('/', start);
    std::string authority = server.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        target.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), target.port)))
            return false;
    } else {
        const size_t colon = authority.find(':');
        // Two or more colons without brackets mean a bare IPv6 literal: "fe80::1" is taken whole
        // as the host and the port stays 443.
        const bool onlyOneColon = colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos;
        if (onlyOneColon) {
            if (!parse_port(authority.substr(colon + 1), target.port))
                return false;
            authority.resize(colon);
        }
        target.host = authority;
    }
    return !target.host.empty();
}
