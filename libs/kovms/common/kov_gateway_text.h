#pragma once
// Small text helpers of the gateway requests: a secret as a form value,
// and (through kov_util.h) KovSecretText, the text wiped when it goes, and
// the URL encoding of a text, kov_url_encoded.
#include <string>

#include "kov_util.h"

// A secret as the value of a form field: URL-encoded once, wiped when it
// goes. A cookie holds "+", "/", "=" or "&" as often as not.
inline KovSecretText kov_secret_form_value(const char* secret) {
    return KovSecretText(kov_url_encoded(secret));
}
