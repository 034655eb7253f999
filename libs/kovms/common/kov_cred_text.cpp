/*
 * Stateless helpers that strip secrets from text, recognise XML, split a login name and format the
 * local time.
 */
#include "kov_cred_text.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <span>
#include <string_view>

#include "kov_secret_mask.h"
#include "kov_util.h"

CString kov_remove_password_from_xml(const char* text) {
    if (!text)
        return CString("");
    return CString(kov_mask_secrets(text, "").c_str());
}

bool kov_is_xml_text(const char* text) {
    if (!text)
        return false;
    // The cast is needed because isspace is undefined for negative char values.
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    return strncmp(text, "<?xml version=", 14) == 0;
}

void kov_split_domain_user(const char* name, char* domain_out, char* user_out) {
    if (!domain_out || !user_out)
        return;
    domain_out[0] = '\0';
    user_out[0] = '\0';
    if (!name)
        return;
    // The first backslash splits: corp\ann\x gives domain corp and user ann\x.
    const char* slash = strchr(name, '\\');
    if (name[0] && slash) {
        size_t n = static_cast<size_t>(slash - name);
        // At most 255 characters leave index 255 of the 256-byte buffer for the NUL.
        if (n > 255)
            n = 255;
        memcpy(domain_out, name, n);
        domain_out[n] = '\0';
        kov_strlcpy(user_out, slash + 1, 256);
    } else {
        kov_strlcpy(user_out, name, 256);
    }
}

CString kov_get_local_time_string() {
    time_t now = time(nullptr);
    struct tm local;
    // tm_year counts from 1900, so a clock still at its 1970 start gives "n/a".
    if (!localtime_r(&now, &local) || local.tm_year + 1900 <= 1970)
        return CString("n/a");
    CString text;
    text.Format("%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
