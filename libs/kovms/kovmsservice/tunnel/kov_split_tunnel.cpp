// Domain entries, records and application names of split tunnelling.
#include "tunnel/kov_split_tunnel.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kov_host_text.h"
#include "kov_log.h"
#include "kovplatform/printable_text.h"

namespace {

// Text made up only of blanks comes back empty, which both list parsers below take as "no item
// here" and skip.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A decimal port from 1 to 65535, else 0.
uint16_t port_of(const std::string& text) {
    // Five digits cap the value at 99999, so strtoul cannot overflow. The digit loop is needed as
    // well, because strtoul itself would accept a sign or leading blanks and stop quietly at
    // trailing text.
    if (text.empty() || text.size() > 5)
        return 0;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// The cast keeps isalnum defined for bytes above 127 where char is signed.
bool variable_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

// Ports are cut off first, then the "*", and only the rest is tested as an address.
// "*.example.com:80, 443" gives the name ".example.com", wildcard set, and ports 80 and 443 in
// network order. A null text is parsed like an empty one.
SPParsedEntry sp_parse_domain_entry(const char* text) {
    SPParsedEntry parsed;
    std::string name = text ? text : "";
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        const std::string list = name.substr(colon + 1);
        name.resize(colon);
        size_t start = 0;
        // The last item sets comma to list.size(), so start becomes size + 1 and the loop ends. A
        // start equal to the size, as after a trailing comma, is still valid for substr and yields
        // an empty item.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos)
                comma = list.size();
            const std::string item = trimmed(list.substr(start, comma - start));
            start = comma + 1;
            if (item.empty())
                continue;
            // Tested before the port is parsed, so a ninth non-empty item ends the list even if it
            // is no number. It also keeps the write to ports[] below in bounds.
            if (parsed.entry.portCount == kov_sp_max_ports) {
                KOV_INFO("Domain ports exceeds max number %d\n", static_cast<int>(kov_sp_max_ports));
                break;
            }
            const uint16_t port = port_of(item);
            if (port == 0) {
                KOV_WARN("Domain entry %s: port %s is not a port; skipped\n", kovplatform::printable_text(name).c_str(),
                         kovplatform::printable_text(item).c_str());
                continue;
            }
            parsed.entry.ports[parsed.entry.portCount++] = htons(port);
        }
    }
    // One entry with port 0 stands for all ports, so portCount is at least 1 on return. "host:abc"
    // therefore ends up as a rule for all ports, just like "host".
    if (parsed.entry.portCount == 0) {
        parsed.entry.portCount = 1;
        parsed.entry.ports[0] = 0;
    }
    // Only the star is removed. A dot after it stays in the name, and sp_name_has_suffix treats a
    // suffix with a leading dot differently from one without.
    parsed.wildcard = !name.empty() && name[0] == '*';
    if (parsed.wildcard)
        name.erase(0, 1);
    parsed.ipv4 = kov_is_ipv4(name.c_str());
    parsed.entry.name = name;
    return parsed;
}

bool sp_name_equal(const std::string& name, const char* candidate) {
    return candidate && strcasecmp(name.c_str(), candidate) == 0;
}

// For suffix "example.com" (11), "a.example.com" (13) is checked at index 1, a dot, and matches;
// "badexample.com" (14) is checked at index 2, a 'd', and does not. The equal-length test must
// come before that index, which would otherwise wrap below zero. The suffix ".example.com" takes
// subdomains but not example.com itself.
bool sp_name_has_suffix(const char* candidate, const std::string& suffix) {
    if (!candidate || suffix.empty())
        return false;
    const size_t length = std::strlen(candidate);
    if (length < suffix.size() || strcasecmp(candidate + length - suffix.size(), suffix.c_str()) != 0)
        return false;
    // Whole labels only: "*example.com" takes example.com and its
    // subdomains, never badexample.com.
    return suffix.front() == '.' || length == suffix.size() || candidate[length - suffix.size() - 1] == '.';
}

// A wildcard exclude rule gives 0x101. A list type other than exclude and exception is stored as
// include.
uint16_t sp_cname_flags(int listType, bool wildcard) {
    const uint16_t kind = listType == KOV_SP_LIST_EXCLUDE ? 0x01 : listType == KOV_SP_LIST_EXCEPTION ? 0x11 : 0x00;
    return static_cast<uint16_t>(kind | (wildcard ? 0x100 : 0));
}

// The mask drops the wildcard bit, so 0x101 reads back as exclude. Bit 4 without bit 0 is a
// combination sp_cname_flags does not produce, and it gives -1.
int sp_cname_list_type(uint16_t flags) {
    switch (flags & 0x11) {
    case 0x00:
        return KOV_SP_LIST_INCLUDE;
    case 0x01:
        return KOV_SP_LIST_EXCLUDE;
    case 0x11:
        return KOV_SP_LIST_EXCEPTION;
    default:
        return -1;
    }
}

// The port is stored as passed, so the caller must already have it in network order. *out is
// filled before the text is parsed, so use it only when the result is true.
bool sp_address_record(int listType, uint16_t port, uint32_t expiry, const char* text, SPAddressRecord* out) {
    if (!text || !out)
        return false;
    *out = SPAddressRecord{static_cast<uint16_t>(listType), port, expiry, {}};
    in_addr ipv4{};
    if (kov_is_ipv4(text) && inet_pton(AF_INET, text, &ipv4) == 1) {
        out->address[10] = 0xFF;
        out->address[11] = 0xFF;
        std::memcpy(out->address + 12, &ipv4, 4);
        return true;
    }
    std::string address = text;
    const size_t slash = address.find('/');
    if (slash != std::string::npos)
        address.resize(slash);
    return inet_pton(AF_INET6, address.c_str(), out->address) == 1;
}

std::string sp_expand_app_name(const char* text, bool windowsStyle) {
    std::string out;
    const std::string in = text ? text : "";
    size_t i = 0;
    // Only "~" alone or "~/..." is replaced; "~name/x" stays as written, and so does the tilde
    // when HOME is not set.
    if (!windowsStyle && !in.empty() && in[0] == '~' && (in.size() == 1 || in[1] == '/')) {
        const char* home = std::getenv("HOME");
        out = home ? home : "~";
        i = 1;
    }
    while (i < in.size()) {
        const char c = in[i];
        std::string name;
        size_t end = i;
        if (windowsStyle && c == '%') {
            end = in.find('%', i + 1);
            if (end != std::string::npos)
                name = in.substr(i + 1, end - i - 1);
        } else if (!windowsStyle && c == '$' && i + 1 < in.size() && in[i + 1] == '{') {
            end = in.find('}', i + 2);
            if (end != std::string::npos)
                name = in.substr(i + 2, end - i - 2);
        } else if (!windowsStyle && c == '$') {
            end = i + 1;
            while (end < in.size() && variable_char(in[end]))
                ++end;
            name = in.substr(i + 1, end - i - 1);
            // The copy step below resumes at end + 1, so end must rest on the last character
            // consumed, as it does on the closing '%' or '}' in the other two forms.
            --end;  // the last character of the name
        }
        // An empty name, an unclosed one or one with other characters is not looked up.
        bool plain = name.empty();
        for (char n : name)
            plain = plain || !variable_char(n);
        const char* value = plain ? nullptr : std::getenv(name.c_str());
        // Only the opening character is copied, so scanning resumes right behind it and a later
        // marker can still open a name. In "100% of %HOME%" the first '%' pairs with the second
        // around " of ", which is no name; the second then opens HOME.
        if (!value) {
            out += c;
            ++i;
            continue;
        }
        // The value is appended without being scanned again, so a '$' or '%' inside it is not
        // expanded.
        out += value;
        i = end + 1;
    }
    return out;
}

// Empty items are skipped before they count, so "a,,b," fits a maxItems of 2. On false, items
// keeps those accepted before the offending one. Lengths are counted in bytes after trimming.
bool sp_split_list(const char* list, size_t maxItems, size_t maxLength, std::vector<std::string>& items) {
    items.clear();
    const std::string text = list ? list : "";
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        if (items.size() == maxItems || item.size() > maxLength)
            return false;
        items.push_back(std::move(item));
    }
    return true;
}
