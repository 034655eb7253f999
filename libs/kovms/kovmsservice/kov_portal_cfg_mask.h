#pragma once
// A copy of a portal configuration text fit for the log: besides what the
// service's masker removes, the auth cookies, the override key, certificate
// passphrases, client certificate PEM texts and every PEM private key block.
#include <string>

std::string kov_mask_portal_config_for_log(const char* text);
