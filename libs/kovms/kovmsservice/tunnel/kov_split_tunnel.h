#pragma once
// The pieces of split tunnelling by application and domain: the rule of
// one domain entry ("*.example.com:80,443"), the records handed to a packet
// enforcer, the value of a learned alias, and the expansion of an
// application name. The control manager keeps the tables
// (CControlManagerSplitTunnel.cpp).
#include <cstdint>
#include <string>
#include <vector>

// List types.
enum : int {
    KOV_SP_LIST_ANY = 0,  // SPNameMatch: any domain list
    KOV_SP_LIST_NONE = 0,  // a learned address that matched no list
    KOV_SP_LIST_INCLUDE = 3,
    KOV_SP_LIST_EXCLUDE = 4,
    KOV_SP_LIST_EXCEPTION = 9,
};

// Parameter types handed to the packet enforcer.
enum : int {
    KOV_SP_PARAM_INCLUDE_APPS = 1,
    KOV_SP_PARAM_EXCLUDE_APPS = 2,
    KOV_SP_PARAM_INCLUDE_ADDRESSES = 3,
    KOV_SP_PARAM_EXCLUDE_ADDRESSES = 4,
    KOV_SP_PARAM_INTERFACES = 6,
    KOV_SP_PARAM_DNS_CALLBACK = 8,
    KOV_SP_PARAM_EXCEPTION_ADDRESSES = 9,
};

inline constexpr uint32_t kov_sp_max_ports = 8;
inline constexpr size_t kov_sp_app_entry_size = 512;
inline constexpr size_t kov_sp_max_name = 1023;

// One domain rule: the name (lower case as given, without a leading "*"),
// and its ports in network order (port 0: all ports).
struct SPDomainEntry {
    std::string name;
    uint32_t portCount = 0;
    uint16_t ports[kov_sp_max_ports] = {};
};

// What a domain entry text says.
struct SPParsedEntry {
    SPDomainEntry entry;
    bool wildcard = false;  // it began with "*"
    bool ipv4 = false;      // the text (after "*") is a dotted IPv4 address
};

// The value of a learned alias: flags (bits 0 and 4: 0 include, 1 exclude,
// 0x11 enforcer exception; bit 8: the rule was a wildcard), the rule's
// index in its list, the expiry (seconds since 1970).
struct SPCnameValue {
    uint16_t flags;
    uint16_t index;
    uint32_t expiry;
};
static_assert(sizeof(SPCnameValue) == 8);

// An address handed to the enforcer (from the split-tunnel lists, the hosts
// file, DNS answers and video-redirect flows): list type, port (network
// order, 0 for all), expiry in seconds since 1970 (0 never), the address
// (IPv4 as IPv4-mapped).
struct SPAddressRecord {
    uint16_t listType;
    uint16_t port;
    uint32_t expiry;
    uint8_t address[16];
};
static_assert(sizeof(SPAddressRecord) == 24);

// The interface addresses: physical and virtual IPv4 (network order),
// physical and virtual IPv6.
struct SPInterfaceAddresses {
    uint32_t physicalIPv4;
    uint32_t virtualIPv4;
    uint8_t physicalIPv6[16];
    uint8_t virtualIPv6[16];
};
static_assert(sizeof(SPInterfaceAddresses) == 40);

// Parses "name:port,port" (a leading "*" makes a wildcard). Ports after the
// first ":" are decimal, at most 8 (the rest is ignored, logged); a text
// without any valid port gets the single port 0. Port texts that are not a
// number from 1 to 65535 are skipped (logged).
SPParsedEntry sp_parse_domain_entry(const char* text);

// Case-insensitive equality and suffix match at a label boundary (the
// suffix of "*example.com" matches "example.com" and "a.example.com", never
// "badexample.com").
bool sp_name_equal(const std::string& name, const char* candidate);
bool sp_name_has_suffix(const char* candidate, const std::string& suffix);

// The CNAME flags of a list type and back.
uint16_t sp_cname_flags(int listType, bool wildcard);
int sp_cname_list_type(uint16_t flags);

// An address record for the text (dotted IPv4 as IPv4-mapped, else IPv6 with
// any "/prefix" ignored); false when the text is neither.
bool sp_address_record(int listType, uint16_t port, uint32_t expiry, const char* text, SPAddressRecord* out);

// The application name with environment variables expanded, and nothing
// else: "%NAME%" when windowsStyle, "$NAME", "${NAME}" and a leading "~"
// otherwise. No shell, no command substitution, no globbing; an unknown
// variable stays as written.
std::string sp_expand_app_name(const char* text, bool windowsStyle);

// Splits a comma-separated list into trimmed items; false when it holds
// more than maxItems items or an item longer than maxLength characters.
bool sp_split_list(const char* list, size_t maxItems, size_t maxLength, std::vector<std::string>& items);
