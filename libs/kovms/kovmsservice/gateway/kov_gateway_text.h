#pragma once
// Small text helpers of the gateway requests: a text that holds a secret
// (a body with a password or a cookie) and is wiped when it goes, and
// (through kov_util.h) the URL encoding of a text, kov_url_encoded.
#include <string>
#include <utility>

#include "kov_util.h"

struct KovSecretText {
    std::string text;
    KovSecretText() = default;
    explicit KovSecretText(std::string value) : text(std::move(value)) {}
    ~KovSecretText() { Wipe(); }
    KovSecretText(const KovSecretText&) = delete;
    KovSecretText& operator=(const KovSecretText&) = delete;
    void Wipe() {
        if (!text.empty())
            kov_wipe_bytes(text.data(), text.size());
        text.clear();
    }
};

// A secret as the value of a form field: URL-encoded once, wiped when it
// goes. A cookie holds "+", "/", "=" or "&" as often as not.
inline KovSecretText kov_secret_form_value(const char* secret) {
    return KovSecretText(kov_url_encoded(secret));
}
