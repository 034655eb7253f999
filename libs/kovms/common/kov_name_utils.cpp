/*
 * Independent helpers that turn codes, names and lists into texts. The error text and the list
 * items share one idea of what a blank is, and the user agent is put together from process-wide
 * version texts at each call. The cookie file name depends only on its arguments, so the same
 * portal, user and prefix lead to the same file again.
 */
#include "kov_name_utils.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "kov_log.h"
#include "kov_md5.h"
#include "kov_process_texts.h"
#include "kov_util.h"
#include "kov_os_types.h"

namespace {
constexpr int kClientOsType = KOV_OS_TYPE_UWP;

bool is_name_trim_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

CString kov_get_error_text(int code) {
    char buffer[256];
    // This form of strerror_r returns the text's address, which may be a constant string and not
    // the buffer, so the buffer must not be read directly.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string message(text ? text : "");
    if (message.size() > 255)
        message.resize(255);
    while (!message.empty() && is_name_trim_char(message.back()))
        message.pop_back();
    return CString(message.c_str());
}

CString GetPortalUserAuthCookieFileName(const char* portal, const char* user, const char* prefix) {
    if (!portal || !user || !prefix) {
        KOV_ERROR("Invalid parameter for GetPortalUserAuthCookieFileName\n");
        return CString("");
    }
    std::string key = std::string(portal) + "_" + user;
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_string(key.c_str(), digest);
    char hex[2 * KOV_MD5_DIGEST_SIZE + 1];
    char* p = hex;
    // Each byte adds one or two digits and p moves by that count: 0x0a gives "a", 0xf3 gives "f3".
    // Padding with zeros would change the names, and cookie files already saved would no longer be
    // found.
    for (unsigned char byte : digest)
        p += snprintf(p, 3, "%x", byte);
    CString name;
    name.Format("%s%s_%s.dat", prefix, "KovPUAC", hex);
    KOV_DUMP("Portal user auth cookie file name is %s\n", name.c_str());
    return name;
}

CString kov_get_qv_user_agent() {
    const char* os_version = kov_os_version;
    // Drops the leading "Windows.", in any letter case, so "Windows.10" contributes "10".
    if (strncasecmp(os_version, "Windows.", 8) == 0)
        os_version += 8;
    CString os_text;
    os_text.Format("Microsoft %s %s", kov_util_os_type_name(kClientOsType), os_version);
    char version[128];
    kov_strlcpy(version, kov_app_version, sizeof version);
    KOV_DUMP("kov_get_qv_user_agent qvVersion ua is %s szOsVersion %s.\n", version, os_text.c_str());
    CString agent;
    agent.Format("KOV Tavro/%s (%s)", version, os_text.c_str());
    KOV_DEBUG("kov_get_qv_user_agent szQvUserAgent ua is %s.\n", agent.c_str());
    return agent;
}

int kov_parse_comma_list(const char* list, int* count, char** items) {
    if (!list || !*list || !count)
        return 1;
    char work[5120];
    // strtok_r writes terminators into its input, so it works on a copy and leaves the caller's
    // list intact.
    kov_strlcpy(work, list, sizeof work);
    char* state = nullptr;
    // Adjacent commas yield no item, but blanks between commas do: "a,,b" counts two, "a, ,b"
    // three with an empty one in the middle.
    for (char* token = strtok_r(work, ",", &state); token && *count < KOV_COMMA_LIST_MAX_ITEMS;
         token = strtok_r(nullptr, ",", &state)) {
        while (is_name_trim_char(*token))
            ++token;
        size_t length = strlen(token);
        while (length && is_name_trim_char(token[length - 1]))
            token[--length] = '\0';
        if (items) {
            char* item = new (std::nothrow) char[KOV_COMMA_ITEM_SIZE];
            if (!item) {
                KOV_ERROR("new(%u) failed\n", static_cast<unsigned>(KOV_COMMA_ITEM_SIZE));
                // Items stored so far stay in place and counted, so the caller can still free them
                // by *count.
                break;
            }
            kov_strlcpy(item, token, KOV_COMMA_ITEM_SIZE);
            items[*count] = item;
        }
        ++*count;
    }
    return 1;
}
