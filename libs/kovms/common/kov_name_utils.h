#pragma once
// Texts the system builds from names: error texts, cookie file names, the
// user agent, comma-separated lists.
#include "CString.h"

inline constexpr int KOV_COMMA_LIST_MAX_ITEMS = 40;
inline constexpr int KOV_COMMA_ITEM_SIZE = 256;

// The system's message text of an error number, trailing blanks and line
// ends removed.
CString kov_get_error_text(int code);

// "<prefix>KovPUAC_<hex>.dat", hex being the MD5 of "portal_user" with each
// byte in lower-case hexadecimal without a leading zero. Empty for a null
// argument.
CString GetPortalUserAuthCookieFileName(const char* portal, const char* user, const char* prefix);

// "KOV Tavro/<version> (Microsoft <OS type name> <OS version>)".
CString kov_get_qv_user_agent();

// Appends the trimmed items of a comma-separated list to items
// (each a new 256-byte buffer, free with delete[]; items may be null to
// count only), never beyond 40 in all. *count is not reset. Always 1.
int kov_parse_comma_list(const char* list, int* count, char** items);
