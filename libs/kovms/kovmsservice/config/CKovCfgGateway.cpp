/*
 * Keeps a gateway entry of the portal configuration and works out its priority for a region and
 * whether a client address is in its source list. SetData stores the texts as owned copies, and
 * AddRegionPriority appends to parallel name and priority lists. GetPriorityBaseOnRegion searches
 * those lists but is no pure query: it overwrites m_iPriority and can clear bManual.
 * IsInSourceIpList picks the list of the address family and hands its entries to MatchIpv4 or
 * MatchIpv6 until one matches. The internal-host-detection class at the end stores its texts in
 * the same owned form.
 */
#include "config/CKovCfgGateway.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kov_log.h"

namespace {

// A heap copy of text (null for null, or when it cannot be allocated).
std::unique_ptr<char[]> owned_copy(const char* text, size_t length) {
    if (!text)
        return nullptr;
    // The extra byte is for the terminator added below, so text may be a slice of a longer string,
    // as SetData uses it for the part between brackets.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) {
        KOV_ERROR("new(%u) failed\n", static_cast<unsigned>(length + 1));
        return nullptr;
    }
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    return copy;
}

std::unique_ptr<char[]> owned_copy(const char* text) {
    return owned_copy(text, text ? std::strlen(text) : 0);
}

// A strict dotted-quad address in host order.
bool parse_ipv4_host_order(const std::string& text, uint32_t* host_order) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    *host_order = ntohl(address.s_addr);
    return true;
}

bool parse_ipv6(const std::string& text, unsigned char out[16]) {
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// A prefix length in decimal digits only; -1 otherwise.
int parse_prefix_length(const char* text) {
    if (!*text)
        return -1;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        // The bound is checked before the multiplication, so value never exceeds 1000009 and
        // cannot overflow. Limits of 32 or 128 are left to the callers.
        if (!std::isdigit(static_cast<unsigned char>(*p)) || value > 100000)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return static_cast<int>(value);
}

}  // namespace

// A list that cannot be allocated stays null after the log line, and IsInSourceIpList then finds
// no match.
CKovCfgGateway::CKovCfgGateway() {
    m_pVecIpV4List.reset(new (std::nothrow) std::vector<CString>());
    if (!m_pVecIpV4List)
        KOV_ERROR("Failed to allocate vector of m_pVecIpV4List!!\n");
    m_pVecIpV6List.reset(new (std::nothrow) std::vector<CString>());
    if (!m_pVecIpV6List)
        KOV_ERROR("Failed to allocate vector of m_pVecIpV6List!!\n");
}

CKovCfgGateway::~CKovCfgGateway() = default;

int CKovCfgGateway::SetData(const char* host, const char* description, int priority, bool internal, bool manual,
                            const char* ipv6, bool ipv6ListForm) {
    // The old texts go first, so nothing from an earlier call survives, even when this one fails.
    // For the same reason the arguments must not point into this object's own texts.
    m_pszHost.reset();
    m_pszDescription.reset();
    m_pszIPv4Host.reset();
    m_pszIPv6.reset();
    m_pszIPv6Bracketed.reset();

    if (!host && !ipv6) {
        KOV_ERROR("Missing host in %s gateway\n", internal ? "internal" : "external");
        return -1;
    }
    // An entry that has only an IPv6 address uses that text as its host.
    m_pszHost = owned_copy(host ? host : ipv6);

    if (ipv6) {
        size_t length = std::strlen(ipv6);
        if (ipv6[0] == '[') {
            m_pszIPv6Bracketed = owned_copy(ipv6, length);
            const char* close = std::strchr(ipv6 + 1, ']');
            // "[2001:db8::1]" gives "2001:db8::1". If the closing bracket is missing, everything
            // after the opening one is taken, so "[::1" gives "::1".
            size_t inner = close ? static_cast<size_t>(close - ipv6 - 1) : length - 1;
            m_pszIPv6 = owned_copy(ipv6 + 1, inner);
        } else {
            m_pszIPv6 = owned_copy(ipv6, length);
            // Only the bracketed form is cut: 1021 characters, two brackets and the terminator
            // make 1024 bytes. The plain form keeps the full text.
            size_t kept = length > 1021 ? 1021 : length;
            std::string bracketed = "[" + std::string(ipv6, kept) + "]";
            m_pszIPv6Bracketed = owned_copy(bracketed.c_str(), bracketed.size());
        }
    } else {
        // Without an IPv6 address the plain form is empty text, while the bracketed one stays
        // null.
        m_pszIPv6 = owned_copy("", 0);
    }

    m_pszDescription = owned_copy(description);
    m_iPriority = priority;
    bManual = manual;
    m_bInternal = internal;
    m_bIPv6ListForm = ipv6ListForm;
    // The IPv4 text is set only for list-form entries whose host begins with a digit. Otherwise it
    // stays null, and MatchIpv4 names the gateway by its IPv6 text in the log.
    if (ipv6ListForm && m_pszHost && std::isdigit(static_cast<unsigned char>(m_pszHost[0])))
        m_pszIPv4Host = owned_copy(m_pszHost.get());
    return 0;
}

void CKovCfgGateway::AddRegionPriority(const char* region, int priority) {
    // Regions beyond the maximum are logged and dropped. The two lists and m_nRegions must grow
    // together, because a region's name and priority are paired by index.
    if (m_nRegions >= KOV_CFG_GATEWAY_MAX_REGIONS) {
        KOV_ERROR("region number exceed!\n");
        return;
    }
    // A region entry without a name is kept as the empty name: it matches no
    // region code and is never "Any".
    std::string name = region ? region : "";
    if (name.size() > KOV_CFG_GATEWAY_REGION_NAME_MAX) {
        name.resize(KOV_CFG_GATEWAY_REGION_NAME_MAX);
        KOV_ERROR("region length exceed, truncated to [%s]!\n", name.c_str());
    }
    m_regionNames.push_back(std::move(name));
    m_regionPriorities.push_back(priority);
    ++m_nRegions;
}

// An exact region match wins over "Any", wherever each stands in the list; among equal names the
// first counts. With US at 1 and Any at 5, "US" gives 1 and "DE" gives 5. The result is also left
// in m_iPriority, where a later call with an empty code returns it if there is no "Any".
int CKovCfgGateway::GetPriorityBaseOnRegion(const char* regionCode) {
    // A code that starts with a space is treated like an empty one.
    if (!regionCode || !regionCode[0] || regionCode[0] == ' ') {
        KOV_DUMP("REGION-PRIO, regionCode is empty, search for ANY\n");
        for (uint32_t i = 0; i < m_nRegions; ++i) {
            if (m_regionNames[i] == "Any") {
                m_iPriority = m_regionPriorities[i];
                KOV_DUMP("REGION-PRIO, found ANY, priority=%d\n", m_iPriority);
                return m_iPriority;
            }
        }
        KOV_DEBUG("REGION-PRIO, regionCode is empty, we just return m_iPriority=%d without comparing it\n",
                  m_iPriority);
        return m_iPriority;
    }

    // Exclusion is the starting value, so a gateway without any regions stays excluded for a
    // non-empty code.
    m_iPriority = KOV_GATEWAY_PRIORITY_EXCLUDED;
    uint32_t i = 0;
    for (; i < m_nRegions; ++i) {
        KOV_DUMP("REGION-PRIO, i = %d, region code=%s, region=%s\n", static_cast<int>(i), regionCode,
                 m_regionNames[i].c_str());
        if (m_regionNames[i] == regionCode)
            break;
    }
    KOV_DUMP("REGION-PRIO, after search for exact region match, i=%d, m_nRegions=%d\n", static_cast<int>(i),
             static_cast<int>(m_nRegions));
    // From here on, i is the index of the winning entry whenever matched is true; the "Any" search
    // reuses it for that purpose.
    bool matched = i < m_nRegions;
    if (matched) {
        m_iPriority = m_regionPriorities[i];
        // An exact match with this priority excludes the gateway at once, and "Any" is not tried.
        // The list keeps the original value, which the manual check below reads.
        if (m_iPriority == KOV_GATEWAY_PRIORITY_NONE) {
            KOV_DEBUG("REGION-PRIO, priority none found, return -2 now\n");
            m_iPriority = KOV_GATEWAY_PRIORITY_EXCLUDED;
        }
    } else {
        KOV_DUMP("REGION-PRIO, no exact match, search for ANY\n");
        for (i = 0; i < m_nRegions; ++i) {
            if (m_regionNames[i] == "Any") {
                m_iPriority = m_regionPriorities[i];
                KOV_DUMP("REGION-PRIO, found ANY, priority=%d\n", m_iPriority);
                matched = true;
                break;
            }
        }
        if (!matched && m_nRegions > 0) {
            m_iPriority = KOV_GATEWAY_PRIORITY_EXCLUDED;
            KOV_DEBUG("REGION-PRIO, no match at all, error\n");
        }
    }

    // matched must hold here, because after a failed search i equals m_nRegions and is no valid
    // index.
    if (bManual && m_iPriority != 0 && matched) {
        if (m_regionPriorities[i] == KOV_GATEWAY_PRIORITY_NONE) {
            KOV_DEBUG("REGION-PRIO, manual gateway with priority none(6), do not treat it as manual\n");
            // The flag stays cleared for later calls too, until something sets it again.
            bManual = false;
        } else {
            for (uint32_t j = 0; j < m_nRegions; ++j) {
                if (j != i && m_regionNames[j] == "Any" && m_regionPriorities[j] == 0) {
                    KOV_DEBUG("REGION-PRIO, manual gateway only for region Any, do not treat it as manual case 0\n");
                    break;
                }
            }
        }
    }
    KOV_DUMP("REGION-PRIO, regioncode=%s, return priority %d, bManual=%d\n", regionCode, m_iPriority,
             bManual ? 1 : 0);
    return m_iPriority;
}

bool CKovCfgGateway::MatchIpv4(const char* entry, uint32_t client) const {
    const char* name = m_pszIPv4Host ? m_pszIPv4Host.get() : GetIPv6();
    // The search starts at the second character, so a leading separator is not recognised and the
    // entry then fails to parse as an address. The test of entry[0] keeps entry + 1 inside an
    // empty string. A dash is handled before a slash.
    const char* dash = entry[0] ? std::strchr(entry + 1, '-') : nullptr;
    const char* slash = entry[0] ? std::strchr(entry + 1, '/') : nullptr;
    if (dash) {
        uint32_t low = 0, high = 0;
        if (!parse_ipv4_host_order(std::string(entry, dash), &low) || !parse_ipv4_host_order(dash + 1, &high)) {
            KOV_ERROR("failed to convert ipv4 ipaddress %s to binary format\n", entry);
            return false;
        }
        if (low <= client && client <= high)
            return true;
        KOV_DEBUG("Client ip is out of Gateway %s's source ip range (%s)!\n", name, entry);
        return false;
    }
    if (slash) {
        uint32_t network = 0;
        int length = parse_prefix_length(slash + 1);
        if (!parse_ipv4_host_order(std::string(entry, slash), &network) || length < 0 || length > 32) {
            KOV_ERROR("failed to convert ipv4 ipaddress %s to binary format\n", entry);
            return false;
        }
        // Shifting a 32-bit value by 32 is undefined, so length 0 gets its mask separately. A
        // length of 24 gives 0xFFFFFF00.
        uint32_t mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
        if ((client & mask) == network) {
            KOV_DEBUG("found matching ipv4 ipaddress (%s) in the list for gateway (%s)\n", entry, name);
            return true;
        }
        return false;
    }
    uint32_t single = 0;
    if (!parse_ipv4_host_order(entry, &single)) {
        KOV_ERROR("failed to convert ipv4 ipaddress %s to binary format\n", entry);
        return false;
    }
    return single == client;
}

bool CKovCfgGateway::MatchIpv6(const char* entry, const unsigned char client[16]) const {
    const char* name = m_pszIPv6 && m_pszIPv6[0] ? m_pszIPv6.get() : (m_pszIPv4Host ? m_pszIPv4Host.get() : "");
    const char* dash = entry[0] ? std::strchr(entry + 1, '-') : nullptr;
    const char* slash = entry[0] ? std::strchr(entry + 1, '/') : nullptr;
    unsigned char low[16], high[16];
    if (dash) {
        if (!parse_ipv6(std::string(entry, dash), low) || !parse_ipv6(dash + 1, high)) {
            KOV_ERROR("failed to convert ipv6 ipaddress %s to binary format\n", entry);
            return false;
        }
        // The addresses are in network order, most significant byte first, so memcmp orders them
        // by numeric value.
        if (std::memcmp(low, client, 16) <= 0 && std::memcmp(client, high, 16) <= 0)
            return true;
        KOV_DEBUG("Client ipv6 is out of Gateway %s's source ip range (%s)!\n", name, entry);
        return false;
    }
    if (slash) {
        int length = parse_prefix_length(slash + 1);
        if (!parse_ipv6(std::string(entry, slash), low) || length < 0) {
            KOV_ERROR("failed to convert ipv6 ipaddress %s to binary format\n", entry);
            return false;
        }
        // A longer prefix is treated as a full match of 128 bits, where MatchIpv4 refuses one
        // above 32. The cap also keeps the copy below within 16 bytes.
        if (length > 128)
            length = 128;
        unsigned char masked[16] = {};
        // For /60, seven whole bytes are copied and the eighth keeps its upper four bits (mask
        // 0xF0); the rest stays zero. At /128 there is no remainder, so masked[16] is not touched.
        int whole = length / 8;
        std::memcpy(masked, client, static_cast<size_t>(whole));
        if (length % 8)
            masked[whole] = static_cast<unsigned char>(client[whole] & (0xFF << (8 - length % 8)));
        if (std::memcmp(masked, low, 16) == 0) {
            KOV_DEBUG("found matching ipv6 ipaddress (%s) in the list for gateway (%s)\n", entry, name);
            return true;
        }
        return false;
    }
    if (!parse_ipv6(entry, low)) {
        KOV_ERROR("failed to convert ipv6 ipaddress %s to binary format\n", entry);
        return false;
    }
    if (std::memcmp(low, client, 16) == 0) {
        KOV_DEBUG("found ipv6 ipaddress %s in the list for gateway (%s)\n", entry, name);
        return true;
    }
    return false;
}

bool CKovCfgGateway::IsInSourceIpList(const unsigned char address[16], bool ipv4) const {
    const std::vector<CString>* list = ipv4 ? m_pVecIpV4List.get() : m_pVecIpV6List.get();
    if (list && address) {
        uint32_t client = 0;
        // The caller passes 16 bytes for either family; an IPv4 address sits in the last four,
        // most significant first, and the first twelve are not looked at. Bytes 0A 00 00 01 give
        // 0x0A000001.
        if (ipv4)
            client = (uint32_t(address[12]) << 24) | (uint32_t(address[13]) << 16) | (uint32_t(address[14]) << 8) |
                     uint32_t(address[15]);
        for (const CString& item : *list) {
            bool found = ipv4 ? MatchIpv4(item.c_str(), client) : MatchIpv6(item.c_str(), address);
            if (found) {
                KOV_DEBUG("Found match of client ip in the source ip list!\n");
                return true;
            }
        }
    }
    KOV_DUMP("Couldn't find match of client ip in the source ip list!\n");
    return false;
}

void CKovInternalHostDetection::Clear() {
    m_pszHost.reset();
    m_pszIpAddress.reset();
    m_pszIpv6Host.reset();
    m_pszIpv6Address.reset();
}

int CKovInternalHostDetection::SetHostAndIP(const char* host, const char* ipAddress, const char* ipv6Host,
                                            const char* ipv6Address) {
    // Clearing comes before copying, so the arguments must not point to texts this object already
    // holds.
    Clear();
    m_pszHost = owned_copy(host);
    m_pszIpAddress = owned_copy(ipAddress);
    m_pszIpv6Host = owned_copy(ipv6Host);
    m_pszIpv6Address = owned_copy(ipv6Address);
    // A family counts only with both its host and its address. One complete pair is enough for 0;
    // a host with just an IPv6 address gives -1, though both texts remain stored.
    bool v4 = host && ipAddress;
    bool v6 = ipv6Host && ipv6Address;
    if (!v4)
        KOV_DEBUG("No <host> or <ip-address> in internal-host-detection\n");
    if (!v6)
        KOV_DEBUG("No <host> or <ip-address> in internal-host-detection\n");
    return v4 || v6 ? 0 : -1;
}
