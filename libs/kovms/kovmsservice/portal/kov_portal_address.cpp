// The portal's address: the host and port of the address text, its
// resolution into IPv4 and IPv6 addresses and the one a connect goes to.
#include "portal/kov_portal_address.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "kov_connect_cancel.h"
#include "kov_host_text.h"
#include "kov_log.h"

// Turns the portal's address text into the address a connect uses, in three steps that build on
// each other. SetAddress splits off the port, Resolve fills the IPv4 and IPv6 members from the
// host, and ChooseConnectAddress picks among them. m_bPortalIsIpv6 must be set before the first
// step, because it decides whether the port follows the first colon or a closing bracket. The
// caller's preferIpv6 passes through the last two steps, and each may change it.
void KovPortalAddress::SetAddress(const char* address) {
    std::string text = address ? address : "";
    size_t separator = std::string::npos;
    if (m_bPortalIsIpv6) {
        size_t bracket = text.find(']');
        // For "[2001:db8::1]:8443" the bracket is at 12 and the separator at 13. The colons inside
        // the brackets are not taken for a port, and an address without ":port" keeps the default.
        if (bracket != std::string::npos && bracket + 1 < text.size() && text[bracket + 1] == ':')
            separator = bracket + 1;
    } else {
        separator = text.find(':');
    }
    if (separator == std::string::npos) {
        m_strPortalHost = text.c_str();
        m_nPortalPort = 443;
        return;
    }
    m_strPortalHost = text.substr(0, separator).c_str();
    // atoi gives 0 for an empty or non-numeric port, as in "host:"; the range is not checked here,
    // so a user of m_nPortalPort has to do it.
    m_nPortalPort = atoi(text.c_str() + separator + 1);
}

bool KovPortalAddress::Resolve(bool& preferIpv6) {
    const std::string host = m_strPortalHost.c_str();
    // Results of an earlier call are cleared first, because the loop below takes an empty text to
    // mean that no address of that family was found yet.
    m_bPortalMappedToIpv6 = false;
    m_strPortalIpv6Bracketed.Empty();
    m_strPortalIpv4.Empty();
    m_strPortalConnectIpv4.Empty();
    m_strPortalIpv6.Empty();

    if (m_bPortalIsIpv6) {
        KOV_DUMP("portal is ipv6\n");
        // Both spellings are kept: "[::1]" has 5 characters, and the middle 3 give "::1". An IPv6
        // portal needs no lookup and leaves preferIpv6 as it was.
        if (!host.empty() && host[0] == '[') {
            m_strPortalIpv6Bracketed = host.c_str();
            m_strPortalIpv6 = host.size() >= 2 ? host.substr(1, host.size() - 2).c_str() : "";
        } else {
            m_strPortalIpv6Bracketed = ("[" + host.substr(0, 65) + "]").c_str();
            m_strPortalIpv6 = host.c_str();
        }
        return true;
    }

    bool ipv4Literal = false;
    in_addr literal{};
    // A literal fills the IPv4 members at once but still goes through the lookup, which may add an
    // IPv6 address for it.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        KOV_DUMP("portal is ipv4 %x\n", literal.s_addr);
        m_strPortalIpv4 = host.c_str();
        m_strPortalConnectIpv4 = host.c_str();
        ipv4Literal = true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int error = kov_getaddrinfo_abortable(host.c_str(), "443", &hints, &results);
    // For an IPv4 literal the IPv4 members stay filled although false is returned.
    if (error != 0) {
        KOV_INFO("getaddrinfo failed with error %d\n", error);
        m_strErrorDetail = "DNS resolve failed";
        return false;
    }
    for (addrinfo* it = results; it; it = it->ai_next) {
        if (it->ai_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof text)) {
                KOV_ERROR("Failed inet_ntoa\n");
                continue;
            }
            // The first address of a family wins. For a literal this is already set, so the
            // literal itself is kept.
            if (!m_strPortalIpv4.IsEmpty()) {
                KOV_DUMP("Skip portal's ipv4 address %s\n", text);
                continue;
            }
            m_strPortalIpv4 = text;
            m_strPortalConnectIpv4 = text;
            KOV_DEBUG("Portal's ipv4 address %s\n", text);
            // The list is left as soon as both families have an address; otherwise it is read to
            // its end.
            if (!m_strPortalIpv6.IsEmpty())
                break;
        } else if (it->ai_family == AF_INET6) {
            char text[65] = {};
            if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof text)) {
                KOV_ERROR("Failed to inet_ntop for portal\n");
                continue;
            }
            if (!m_strPortalIpv6Bracketed.IsEmpty()) {
                KOV_DUMP("Skip portal's ipv6 address %s\n", text);
                continue;
            }
            m_strPortalIpv6Bracketed.Format("[%s]", text);
            m_strPortalIpv6 = text;
            KOV_DEBUG("Portal's ipv6 address %s\n", text);
            // An IPv6 answer to an IPv4 literal means that the portal is reached through a mapped
            // address, so the caller's preference is turned on. Resolve never turns it off.
            if (ipv4Literal) {
                KOV_DEBUG("Portal address mapped to ipv6\n");
                preferIpv6 = true;
                m_bPortalMappedToIpv6 = true;
            }
            if (!m_strPortalConnectIpv4.IsEmpty())
                break;
        }
    }
    freeaddrinfo(results);
    return true;
}

// Needs the results of Resolve, except for an FQDN, where the host name itself is used and
// preferIpv6 stays unchanged.
void KovPortalAddress::ChooseConnectAddress(const CString& portal, bool& preferIpv6) {
    if (kov_is_fqdn(portal.c_str())) {
        m_strPortalConnectAddress = m_strPortalHost;
        return;
    }
    KOV_DUMP("Portal prefer ipv6 is %d\n", preferIpv6 ? 1 : 0);
    CString taken;
    // An IPv6 address is taken in its bracketed form. The preference is flipped along with the
    // choice, so that it matches the family of the address stored; for an IPv6 portal with the
    // preference off, the IPv4 text is empty and the flag becomes true.
    if (preferIpv6) {
        if (!m_strPortalIpv6Bracketed.IsEmpty()) {
            taken = m_strPortalIpv6Bracketed;
        } else if (!m_strPortalIpv4.IsEmpty()) {
            KOV_DUMP("Flip prefer ipv6 to false\n");
            preferIpv6 = false;
            taken = m_strPortalIpv4;
        }
    } else {
        if (!m_strPortalIpv4.IsEmpty()) {
            taken = m_strPortalIpv4;
        } else if (!m_strPortalIpv6Bracketed.IsEmpty()) {
            KOV_DEBUG("Flip prefer ipv6 to true\n");
            preferIpv6 = true;
            taken = m_strPortalIpv6Bracketed;
        }
    }
    // Resolve can succeed without a usable address of either family; the host text then serves as
    // the connect address.
    if (taken.IsEmpty()) {
        KOV_ERROR("Both ipv6 and ipv4 are empty for portal\n");
        taken = m_strPortalHost;
    }
    m_strPortalConnectAddress = taken;
}
