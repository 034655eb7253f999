/*
 * Hashes user and gateway, joined without a separator, and appends the digest to the prefix.
 */
#include "gateway/kov_preferred_ip_name.h"

#include "kov_md5.h"
#include "kov_util.h"

std::string kov_preferred_ip_value_name(const char* prefix, const char* user, const char* gateway) {
    std::string joined = std::string(user ? user : "") + (gateway ? gateway : "");
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_string(joined.c_str(), digest);
    std::string name = prefix ? prefix : "";
    for (unsigned char byte : digest) {
        char part[4];
        // No zero padding: 0x0a adds "a", not "0a".
        kov_snprintf(part, sizeof part, "%x", byte);
        name += part;
    }
    return name;
}
