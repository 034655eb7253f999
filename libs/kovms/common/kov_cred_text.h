#pragma once
// Small text routines around credentials and messages.
#include <span>
#include <string>
#include <string_view>

#include "CString.h"

// The text with every secret removed (kov_mask_secrets with an empty
// replacement): the content of password elements ("pwd", "passwd",
// "new-password", "secure-id", "passcode" and the like), cookies, keys and
// tokens; the tags stay. An element whose end tag is missing loses
// everything after its start tag.
CString kov_remove_password_from_xml(const char* text);

// true when the text, after leading white space, begins with "<?xml version=".
bool kov_is_xml_text(const char* text);

// "domain\user" into domain and user; without '\' the domain is empty and the
// user the whole name. Both outs hold 256 bytes (at most 255 characters).
void kov_split_domain_user(const char* name, char* domain_out, char* user_out);

// The local time as "MM/DD/YYYY hh:mm:ss"; "n/a" when the year is 1970 or
// earlier.
CString kov_get_local_time_string();
