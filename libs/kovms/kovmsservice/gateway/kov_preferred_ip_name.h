#pragma once
// The settings name under which a preferred tunnel address is kept for a
// user and a gateway: the prefix and the MD5 digest of user and gateway,
// each byte as "%x".
#include <string>

std::string kov_preferred_ip_value_name(const char* prefix, const char* user, const char* gateway);
