#pragma once
// Small text helpers of the gateway requests: a text that holds a secret
// (a body with a password or a cookie) and is wiped when it goes, and the
// URL encoding of a text.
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

// The URL encoding of text (null: empty); empty when it cannot be made.
inline std::string kov_url_encoded(const char* text) {
    char* encoded = nullptr;
    if (kov_util_normalize_url(text ? text : "", &encoded) != 0 || !encoded)
        return std::string();
    std::string out = encoded;
    delete[] encoded;
    return out;
}
