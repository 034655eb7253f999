/*
 * Sorts host texts into IPv4, IPv6 and names, and reduces them to comparable forms. The IPv4 test
 * really parses the text, the IPv6 test only looks at its punctuation, and a text that neither
 * accepts counts as a name. StandardizeIpv6Format uses the punctuation test to pick its path and
 * parses afterwards. Texts are passed through printable before they are logged.
 */
#include "kov_host_text.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "kov_connect_cancel.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"

namespace {

// Host texts come from profiles and servers.
std::string printable(const char* text) { return kovplatform::printable_text(text, 1024); }

}  // namespace

bool kov_is_ipv4(const char* text) {
    in_addr address;
    bool result = text && inet_pton(AF_INET, text, &address) == 1;
    KOV_DUMP("%s is %sipv4\n", text ? printable(text).c_str() : "(null)", result ? "" : "not ");
    return result;
}

bool kov_is_ipv6_address(const char* text) {
    if (!text) {
        KOV_ERROR("Invalid parameter for kov_is_ipv6_address()\n");
        return false;
    }
    // This text holds a '[' and would otherwise pass the bracket test below.
    if (strstr(text, "[inet_ntoa er")) {
        KOV_DEBUG("%s is not IPv6 address\n", printable(text).c_str());
        return false;
    }
    int colons = 0;
    for (const char* p = text; *p; ++p)
        colons += *p == ':';
    // One colon may just set off a port, as in "host:443", so two are needed; "::1" has them.
    bool result = colons >= 2 || strchr(text, '[') != nullptr;
    KOV_DUMP("%s is %sipv6\n", printable(text).c_str(), result ? "" : "not ");
    return result;
}

bool kov_is_fqdn(const char* text) {
    if (!text) {
        KOV_ERROR("Invalid parameter for kov_is_fqdn\n");
        return false;
    }
    if (kov_is_ipv4(text) || kov_is_ipv6_address(text))
        return false;
    KOV_DUMP("%s is fqdn\n", printable(text).c_str());
    return true;
}

bool kov_is_ipv6_fqdn(const char* host) {
    if (!host) {
        KOV_ERROR("Invalid parameter for kov_is_ipv6_fqdn\n");
        return false;
    }
    addrinfo hints{};
    // AI_ADDRCONFIG leaves out families the machine has no address for, so the result can change
    // with its network.
    hints.ai_flags = AI_ADDRCONFIG | AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    int rc = kov_getaddrinfo_abortable(host, nullptr, &hints, &answers);
    if (rc != 0 || !answers) {
        KOV_ERROR("getaddrinfo for fqdn %s failed, %d.\n", printable(host).c_str(), rc);
        if (answers)
            freeaddrinfo(answers);
        return false;
    }
    // Only the first answer decides, even if later ones are of the other family.
    bool result = answers->ai_family == AF_INET6;
    freeaddrinfo(answers);
    KOV_DUMP("%s is %sresolved to an ipv6\n", printable(host).c_str(), result ? "" : "not ");
    return result;
}

// Drops brackets wherever they stand, so the copy is never longer than the text and the allocation
// suffices.
char* kov_strip_ipv6_brackets(const char* text) {
    if (!text)
        return nullptr;
    char* copy = static_cast<char*>(malloc(strlen(text) + 1));
    if (!copy)
        return nullptr;
    char* q = copy;
    for (const char* p = text; *p; ++p)
        if (*p != '[' && *p != ']')
            *q++ = *p;
    *q = '\0';
    return copy;
}

int StandardizeIpv6Format(const char* host, char* out) {
    KOV_DUMP("StandardizeIpv6Format host=%s\n", host ? printable(host).c_str() : "(null)");
    if (!out)
        return 0;
    // The zeroed buffer also terminates the name copied below, which is cut to 255 bytes.
    memset(out, 0, KOV_STANDARD_HOST_SIZE);
    if (!host)
        return 0;
    if (!kov_is_ipv6_address(host)) {
        const char* colon = strchr(host, ':');
        // Cuts at the colon: "vpn:443" becomes "vpn".
        size_t n = colon ? static_cast<size_t>(colon - host) : strlen(host);
        if (n > KOV_STANDARD_HOST_SIZE - 1)
            n = KOV_STANDARD_HOST_SIZE - 1;
        memcpy(out, host, n);
        return 0;
    }
    // "[literal]:port" keeps only the literal; other forms lose their brackets.
    const char* close = host[0] == '[' ? strchr(host, ']') : nullptr;
    // "[2001:db8::1]:443" gives "2001:db8::1". Both branches allocate, so bare is freed on each
    // path below.
    char* bare = close ? strndup(host + 1, static_cast<size_t>(close - host - 1)) : kov_strip_ipv6_brackets(host);
    if (!bare)
        return 0;
    unsigned char bytes[16];
    // A text that looked like IPv6 but does not parse, such as "fe80::1%eth0", goes out without
    // brackets and with result 0.
    if (inet_pton(AF_INET6, bare, bytes) != 1) {
        kov_strlcpy(out, bare, KOV_STANDARD_HOST_SIZE);
        free(bare);
        return 0;
    }
    free(bare);
    // Each group joins two bytes, high byte first: 0x0D and 0xB8 give 0xDB8, printed as "DB8"
    // without the leading zero.
    snprintf(out, KOV_STANDARD_HOST_SIZE, "%X:%X:%X:%X:%X:%X:%X:%X", bytes[0] << 8 | bytes[1],
             bytes[2] << 8 | bytes[3], bytes[4] << 8 | bytes[5], bytes[6] << 8 | bytes[7], bytes[8] << 8 | bytes[9],
             bytes[10] << 8 | bytes[11], bytes[12] << 8 | bytes[13], bytes[14] << 8 | bytes[15]);
    return 1;
}

// Only an enclosing pair goes: "[::1]:443" does not end in ']' and stays whole.
std::string kov_without_brackets(const char* text) {
    std::string s = text ? text : "";
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    return s;
}
