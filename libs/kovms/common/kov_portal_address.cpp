// The portal's address: the host and port of the address text, its
// resolution into IPv4 and IPv6 addresses and the one a connect goes to.
#include "kov_portal_address.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "kov_connect_cancel.h"
#include "kov_host_text.h"
#include "kov_log.h"

namespace {

// What a lookup of the portal's host found.
struct PortalLookup {
    CString ipv6Bracketed;
    CString ipv6;
    CString ipv4;
    // Set together with ipv4 and to the same text; it stays empty for a portal named by IPv6.
    CString connectIpv4;
    bool mappedToIpv6 = false;
};

// The addresses of an IPv6 portal: its host itself, in and out of brackets.
PortalLookup ipv6_portal(const std::string& host) {
    KOV_DUMP("portal is ipv6\n");
    PortalLookup found;
    if (!host.empty() && host[0] == '[') {
        found.ipv6Bracketed = host.c_str();
        // Cuts the first and last character: "[::1]" has 5, so 3 are taken from index 1, giving
        // "::1". A lone "[" gives an empty text.
        found.ipv6 = host.size() >= 2 ? host.substr(1, host.size() - 2).c_str() : "";
    } else {
        found.ipv6Bracketed = ("[" + host.substr(0, 65) + "]").c_str();
        found.ipv6 = host.c_str();
    }
    return found;
}

// The first IPv4 and IPv6 addresses of host; false when it does not resolve.
bool look_up(const std::string& host, PortalLookup& found, bool& preferIpv6) {
    bool ipv4Literal = false;
    in_addr literal{};
    // A literal fills the IPv4 fields before the lookup, so IPv4 answers are skipped below and the
    // literal stays even when the lookup fails. The lookup still runs, to learn whether an IPv6
    // answer exists for it.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        KOV_DUMP("portal is ipv4 %x\n", literal.s_addr);
        found.ipv4 = host.c_str();
        found.connectIpv4 = host.c_str();
        ipv4Literal = true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // The service "443" just completes the query. The ports in the results are not read; requests
    // take theirs from the address text.
    int error = kov_getaddrinfo_abortable(host.c_str(), "443", &hints, &results);
    if (error != 0) {
        KOV_INFO("getaddrinfo failed with error %d\n", error);
        return false;
    }
    for (addrinfo* it = results; it; it = it->ai_next) {
        if (it->ai_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof text)) {
                KOV_ERROR("Failed inet_ntoa\n");
                continue;
            }
            // The first address of each family wins; later ones are merely logged.
            if (!found.ipv4.IsEmpty()) {
                KOV_DUMP("Skip portal's ipv4 address %s\n", text);
                continue;
            }
            found.ipv4 = text;
            found.connectIpv4 = text;
            KOV_DEBUG("Portal's ipv4 address %s\n", text);
            // Stops once both families are found; until then the loop goes on, since the results
            // may list several addresses of one family first.
            if (!found.ipv6.IsEmpty())
                break;
        } else if (it->ai_family == AF_INET6) {
            char text[65] = {};
            if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof text)) {
                KOV_ERROR("Failed to inet_ntop for portal\n");
                continue;
            }
            if (!found.ipv6Bracketed.IsEmpty()) {
                KOV_DUMP("Skip portal's ipv6 address %s\n", text);
                continue;
            }
            found.ipv6Bracketed.Format("[%s]", text);
            found.ipv6 = text;
            KOV_DEBUG("Portal's ipv6 address %s\n", text);
            // The name given was IPv4, yet an IPv6 address came back: the caller's preference is
            // switched, so ChooseConnectAddress will take the IPv6 one.
            if (ipv4Literal) {
                KOV_DEBUG("Portal address mapped to ipv6\n");
                preferIpv6 = true;
                found.mappedToIpv6 = true;
            }
            if (!found.connectIpv4.IsEmpty())
                break;
        }
    }
    freeaddrinfo(results);
    return true;
}

}  // namespace

void KovPortalAddress::SetNamedByIpv6(bool ipv6) {
    std::lock_guard guard(lock_);
    namedByIpv6_ = ipv6;
}

// Reads namedByIpv6_ to decide which colon starts the port, so SetNamedByIpv6 has to come first.
// Null is treated as an empty text, which gives an empty host and port 443.
void KovPortalAddress::SetAddress(const char* address) {
    std::string text = address ? address : "";
    std::lock_guard guard(lock_);
    size_t separator = std::string::npos;
    if (namedByIpv6_) {
        // Colons inside an IPv6 address do not count, just one right after the bracket: in
        // "[2001:db8::1]:8443" the bracket is at 12 and the separator at 13, so the host keeps its
        // brackets and the port is 8443. Without a bracket the whole text is the host.
        size_t bracket = text.find(']');
        if (bracket != std::string::npos && bracket + 1 < text.size() && text[bracket + 1] == ':')
            separator = bracket + 1;
    } else {
        separator = text.find(':');
    }
    if (separator == std::string::npos) {
        host_ = text.c_str();
        port_ = 443;
        return;
    }
    host_ = text.substr(0, separator).c_str();
    // Stored as atoi gives it: 0 for a text that is no number, and possibly beyond 65535.
    // RequestPortLocked deals with such values when a request is made.
    port_ = atoi(text.c_str() + separator + 1);
}

// Works in three steps: copy the inputs under the lock, look up without it, store the results
// under it again. A portal named by IPv6 skips the lookup, cannot fail here and leaves preferIpv6
// alone.
bool KovPortalAddress::Resolve(bool& preferIpv6) {
    std::string host;
    bool namedByIpv6 = false;
    {
        std::lock_guard guard(lock_);
        host = host_.c_str();
        namedByIpv6 = namedByIpv6_;
    }
    // The lookup runs outside the lock: readers of the last addresses do not
    // wait for the name server.
    PortalLookup found;
    bool resolved = true;
    if (namedByIpv6)
        found = ipv6_portal(host);
    else
        resolved = look_up(host, found, preferIpv6);
    std::lock_guard guard(lock_);
    // Stored on failure as well, so a name that no longer resolves loses its former addresses.
    // connectAddress_ is not touched; it changes when ChooseConnectAddress runs next.
    ipv6Bracketed_ = found.ipv6Bracketed;
    ipv6_ = found.ipv6;
    ipv4_ = found.ipv4;
    connectIpv4_ = found.connectIpv4;
    mappedToIpv6_ = found.mappedToIpv6;
    // A later success does not clear the detail; ClearErrorDetail does.
    if (!resolved)
        errorDetail_ = "DNS resolve failed";
    return resolved;
}

void KovPortalAddress::ChooseConnectAddress(const CString& portal, bool& preferIpv6) {
    std::lock_guard guard(lock_);
    // An FQDN is kept as the host, whatever was resolved, and preferIpv6 stays as it is.
    if (kov_is_fqdn(portal.c_str())) {
        connectAddress_ = host_;
        return;
    }
    KOV_DUMP("Portal prefer ipv6 is %d\n", preferIpv6 ? 1 : 0);
    CString taken;
    if (preferIpv6) {
        if (!ipv6Bracketed_.IsEmpty()) {
            taken = ipv6Bracketed_;
        } else if (!ipv4_.IsEmpty()) {
            KOV_DUMP("Flip prefer ipv6 to false\n");
            preferIpv6 = false;
            taken = ipv4_;
        }
    } else {
        if (!ipv4_.IsEmpty()) {
            taken = ipv4_;
        } else if (!ipv6Bracketed_.IsEmpty()) {
            KOV_DEBUG("Flip prefer ipv6 to true\n");
            preferIpv6 = true;
            taken = ipv6Bracketed_;
        }
    }
    if (taken.IsEmpty()) {
        KOV_ERROR("Both ipv6 and ipv4 are empty for portal\n");
        // With neither family resolved the host itself is used, and the preference is not flipped.
        taken = host_;
    }
    connectAddress_ = taken;
}

// Replaces the four address texts alone; the mapped flag and the chosen connect address keep their
// values.
void KovPortalAddress::SetResolved(const CString& ipv4, const CString& ipv6) {
    std::lock_guard guard(lock_);
    ipv4_ = ipv4;
    connectIpv4_ = ipv4;
    ipv6_ = ipv6;
    ipv6Bracketed_.Empty();
    if (!ipv6.IsEmpty())
        ipv6Bracketed_.Format("[%s]", ipv6.c_str());
}

CString KovPortalAddress::Host() const {
    std::lock_guard guard(lock_);
    return host_;
}

// The port as parsed, which may be 0 or out of range; RequestPort gives one fit for a connection.
int KovPortalAddress::Port() const {
    std::lock_guard guard(lock_);
    return port_;
}

// The caller must hold lock_: the mutex is not recursive, so taking it here would block
// RequestPort and RequestTarget. Ports 0 and 70000 both become 443, while 8443 stays.
uint16_t KovPortalAddress::RequestPortLocked() const {
    return port_ > 0 && port_ <= 65535 ? static_cast<uint16_t>(port_) : 443;
}

uint16_t KovPortalAddress::RequestPort() const {
    std::lock_guard guard(lock_);
    return RequestPortLocked();
}

CString KovPortalAddress::ResolvedIpv4() const {
    std::lock_guard guard(lock_);
    return ipv4_;
}

CString KovPortalAddress::ResolvedIpv6() const {
    std::lock_guard guard(lock_);
    return ipv6_;
}

CString KovPortalAddress::ResolvedIpv6Bracketed() const {
    std::lock_guard guard(lock_);
    return ipv6Bracketed_;
}

CString KovPortalAddress::ConnectIpv4() const {
    std::lock_guard guard(lock_);
    return connectIpv4_;
}

bool KovPortalAddress::MappedToIpv6() const {
    std::lock_guard guard(lock_);
    return mappedToIpv6_;
}

CString KovPortalAddress::ConnectAddress() const {
    std::lock_guard guard(lock_);
    return connectAddress_;
}

// Host, address and port are read under one lock, so they cannot come from two different updates,
// as three separate getter calls could.
KovPortalAddress::Target KovPortalAddress::RequestTarget() const {
    std::lock_guard guard(lock_);
    return {host_, connectAddress_.IsEmpty() ? host_ : connectAddress_, RequestPortLocked()};
}

CString KovPortalAddress::ErrorDetail() const {
    std::lock_guard guard(lock_);
    return errorDetail_;
}

void KovPortalAddress::ClearErrorDetail() {
    std::lock_guard guard(lock_);
    errorDetail_.Empty();
}
