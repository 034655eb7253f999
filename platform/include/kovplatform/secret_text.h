#pragma once
// The one way secrets are wiped: the byte wipe, the wipe of a text or a
// byte vector that held a secret, and a text that wipes itself when it goes
// (a password, a cookie, a passphrase, a body that carries one).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Overwrites the bytes three times with pseudo-random 32-bit words (low
// byte first; a short tail takes the low bytes of the next word).
void kov_wipe_bytes(void* buffer, size_t length);

// Wipes the bytes the text or vector holds and empties it.
void kov_wipe_text(std::string& text);
void kov_wipe_text(std::vector<unsigned char>& bytes);

struct KovSecretText {
    std::string text;
    KovSecretText() = default;
    explicit KovSecretText(std::string value) : text(std::move(value)) {}
    ~KovSecretText() { Wipe(); }
    KovSecretText(const KovSecretText&) = delete;
    KovSecretText& operator=(const KovSecretText&) = delete;
    // A move hands the text over and leaves no copy in the source.
    KovSecretText(KovSecretText&& other) noexcept { text.swap(other.text); }
    KovSecretText& operator=(KovSecretText&& other) noexcept {
        if (this != &other) {
            Wipe();
            text.swap(other.text);
        }
        return *this;
    }
    // Each assignment wipes the value held before. A text or a view is
    // copied; a string given away is taken over with no copy left behind.
    KovSecretText& operator=(std::string_view value) {
        Wipe();
        text.assign(value);
        return *this;
    }
    KovSecretText& operator=(const char* value) { return *this = std::string_view(value ? value : ""); }
    KovSecretText& operator=(std::string&& value) {
        Wipe();
        text.swap(value);
        return *this;
    }
    void Wipe() { kov_wipe_text(text); }
    bool empty() const { return text.empty(); }
    size_t size() const { return text.size(); }
    const char* c_str() const { return text.c_str(); }
    // Compares the text held (checks against an expected value).
    friend bool operator==(const KovSecretText& secret, std::string_view other) { return secret.text == other; }
};

// A secret that a record copied whole carries (a copy of a session record
// for one round of work): each copy holds its own text and wipes it when it
// goes or is assigned anew.
struct KovCopiedSecretText : KovSecretText {
    using KovSecretText::KovSecretText;
    using KovSecretText::operator=;
    KovCopiedSecretText() = default;
    KovCopiedSecretText(const KovCopiedSecretText& other) : KovSecretText(std::string(other.text)) {}
    KovCopiedSecretText& operator=(const KovCopiedSecretText& other) {
        if (this != &other)
            KovSecretText::operator=(std::string_view(other.text));
        return *this;
    }
    KovCopiedSecretText(KovCopiedSecretText&&) noexcept = default;
    KovCopiedSecretText& operator=(KovCopiedSecretText&&) noexcept = default;
    bool operator==(const KovCopiedSecretText& other) const { return text == other.text; }
};

// Wipes the secret it holds, like the text's own wipe.
inline void kov_wipe_text(KovSecretText& secret) {
    secret.Wipe();
}
