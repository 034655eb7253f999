#pragma once
// Copies of request and reply texts fit for the log: the content of every
// element that carries a secret is removed (the tags stay).
#include <string>

// Password-like elements, the pre-login cookie, the SAML request, tokens,
// cookies, keys and pending HTTPS requests lose their content.
std::string kov_mask_secrets_for_log(const char* text);

// A form-encoded request or body fit for the log: the values of the secret
// fields ("authcookie", "passwd" and the like) become "******"; the field
// names and every other value stay.
std::string kov_mask_form_secrets(const char* text);
