/*
 * Decides whether a certificate names a given host or address. CheckServerCertName brings the host
 * into standard form, compares it with the subject alternative names and, when none matches, may
 * turn to the subject's common name. Both paths end in CheckDomainNameMatch, which compares text
 * and knows wildcards, so addresses are turned into text first and must be spelled alike on both
 * sides.
 */
#include "kov_cert_name.h"

#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include <openssl/x509v3.h>

#include "kov_host_text.h"
#include "kov_log.h"

namespace {

void drop_trailing_dot(std::string& text) {
    if (!text.empty() && text.back() == '.')
        text.pop_back();
}

bool equal_no_case(const std::string& a, size_t a_from, const std::string& b, size_t b_from, size_t count) {
    return strncasecmp(a.c_str() + a_from, b.c_str() + b_from, count) == 0;
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// The entry as text: a DNS name, or an IP address in the standardized form.
// false when the entry is malformed (the walk then stops).
bool alt_name_text(const GENERAL_NAME* entry, std::string* text, const char* standard_name) {
    // The caller passes only DNS and IP entries; what is not DNS is read as an address below.
    if (entry->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = entry->d.dNSName;
        const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns));
        int length = ASN1_STRING_length(dns);
        if (!data || length < 0 || memchr(data, '\0', static_cast<size_t>(length))) {
            KOV_INFO("there is null in sub alt name\n");
            return false;
        }
        text->assign(data, static_cast<size_t>(length));
        KOV_DUMP("alt name=%s\n", text->c_str());
        return true;
    }
    const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    int length = ASN1_STRING_length(ip);
    char buffer[64];
    if (length == 4) {
        snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (length == 16) {
        // Groups are written without leading zeros or a :: shortcut, so the address ::1 becomes
        // 0:0:0:0:0:0:0:1. The longest form takes 39 characters and fits the buffer.
        snprintf(buffer, sizeof buffer, "%X:%X:%X:%X:%X:%X:%X:%X", b[0] << 8 | b[1], b[2] << 8 | b[3],
                 b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11], b[12] << 8 | b[13],
                 b[14] << 8 | b[15]);
        KOV_DUMP("ipv6 hostname=%s, sub alt name=%s\n", standard_name, buffer);
    } else {
        KOV_INFO("invalid sub alt name in cert!\n");
        return false;
    }
    text->assign(buffer);
    return true;
}

// Walks the subject alternative names; counts the compared entries.
bool match_alt_names(X509* certificate, const char* name, int* compared) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names)
        return false;
    int count = sk_GENERAL_NAME_num(names.get());
    KOV_DUMP("count = %d\n", count);
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        KOV_DUMP("alt current_name_type=%d\n", entry->type);
        if (entry->type != GEN_DNS && entry->type != GEN_IPADD)
            continue;
        std::string text;
        // A malformed entry ends the walk, so names after it are not compared; a match before it
        // has already returned true.
        if (!alt_name_text(entry, &text, name))
            return false;
        KOV_DUMP("sub alt name=%s\n", text.c_str());
        // Counted before the comparison, so that the caller can tell a certificate without
        // compared names from one whose names did not match.
        ++*compared;
        if (CheckDomainNameMatch(name, text.c_str())) {
            KOV_DEBUG("Hostname %s matches sub alt name %s\n", name, text.c_str());
            return true;
        }
        KOV_DEBUG("Hostname %s doesn't matche sub alt name %s\n", name, text.c_str());
    }
    return false;
}

bool match_common_name(X509* certificate, const char* name) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // Starting from -1 finds the first common name; further ones are not looked at.
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) {
        KOV_DEBUG("Cannot get CN index\n");
        return false;
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    if (!entry) {
        KOV_DEBUG("Cannot get CN entry\n");
        return false;
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    const char* bytes = data ? reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)) : nullptr;
    int length = data ? ASN1_STRING_length(data) : -1;
    if (!bytes || length < 0) {
        KOV_DEBUG("Cannot get CN asn1 data\n");
        return false;
    }
    if (memchr(bytes, '\0', static_cast<size_t>(length))) {
        KOV_DEBUG("there is an nul in CN\n");
        return false;
    }
    std::string common_name(bytes, static_cast<size_t>(length));
    char standard_cn[KOV_STANDARD_HOST_SIZE];
    StandardizeIpv6Format(common_name.c_str(), standard_cn);
    KOV_DUMP("standardized common name is %s\n", standard_cn);
    bool match = CheckDomainNameMatch(name, standard_cn);
    KOV_DEBUG("Hostname %s %s %s \n", name, match ? "match" : "NOT match", standard_cn);
    return match;
}

}  // namespace

bool CheckDomainNameMatch(const char* host_text, const char* pattern_text) {
    if (!pattern_text || !host_text)
        return false;
    std::string host(host_text), pattern(pattern_text);
    drop_trailing_dot(host);
    drop_trailing_dot(pattern);
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return strcasecmp(host.c_str(), pattern.c_str()) == 0;

    if (kov_is_ipv6_address(host.c_str()) || kov_is_ipv4(host.c_str())) {
        KOV_DEBUG("host name is ipv4 or ipv6 but CN is pattern, not match\n");
        return false;
    }
    size_t pattern_dot = pattern.find('.');
    // This refuses *.com and accepts *.example.com. Trailing dots must be gone before the count,
    // or *.com. would pass with two.
    if (pattern_dot == std::string::npos || pattern.find('.', pattern_dot + 1) == std::string::npos) {
        KOV_DEBUG("Pattern %s should have 2 dots\n", pattern.c_str());
        return false;
    }
    if (star > pattern_dot) {
        KOV_DEBUG("wildcard is only supported in the leftmost field\n");
        return false;
    }
    size_t host_dot = host.find('.');
    // The star must stand for at least one character: the host's first label has to be as long as
    // the pattern's, star included. This also keeps the two comparisons at the end from
    // overlapping.
    if (host_dot == std::string::npos || host_dot < pattern_dot)
        return false;
    if (host.size() - host_dot != pattern.size() - pattern_dot ||
        !equal_no_case(host, host_dot, pattern, pattern_dot, pattern.size() - pattern_dot))
        return false;
    size_t before = star;                    // characters before '*'
    size_t after = pattern_dot - star - 1;   // characters after '*' in the first label
    // For w*1.example.com both counts are 1, so web1.example.com is compared on its w and its 1. A
    // count of 0 compares as equal.
    if (!equal_no_case(host, 0, pattern, 0, before) ||
        !equal_no_case(host, host_dot - after, pattern, star + 1, after))
        return false;
    KOV_DEBUG("Name %s matches pattern %s\n", host.c_str(), pattern.c_str());
    return true;
}

bool CheckServerCertName(X509* certificate, const char* host, int fips) {
    if (!certificate || !host)
        return false;
    char name[KOV_STANDARD_HOST_SIZE];
    StandardizeIpv6Format(host, name);
    KOV_DUMP("standardized name is %s\n", name);

    int compared = 0;
    bool match = match_alt_names(certificate, name, &compared);
    KOV_DUMP("check subalt returns %d\n", match ? 1 : 0);
    if (match)
        return true;
    KOV_DEBUG("CheckServerCertName: bFips %s, validExtensionCount %d\n", fips ? "true" : "false", compared);
    // In FIPS mode a single compared alternative name rules out the common name; with none
    // compared, the common name still decides.
    if (fips && compared > 0) {
        KOV_DEBUG("Hostname %s doesn't match sub alt name, not to fallback to CN \n", name);
        return false;
    }
    KOV_DEBUG("Hostname %s doesn't match sub alt name or no sub alt name, fallback to CN \n", name);
    return match_common_name(certificate, name);
}
