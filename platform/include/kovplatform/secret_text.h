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

// Wipes every byte the text's or vector's buffer holds, also those past its
// size (left there by a text cut short), and empties it; the buffer stays.
void kov_wipe_text(std::string& text);
void kov_wipe_text(std::vector<unsigned char>& bytes);

// Hands the secret text of from over to into (wiping what into held) and
// leaves no copy in from: a text of 15 bytes or less lives inside the
// string object itself, where a move copies it and leaves it behind.
void kov_move_text(std::string& into, std::string& from);

// Replaces the secret text with a copy of value, wiping the text it held
// first (a shorter value would leave the rest of it in the buffer).
void kov_assign_text(std::string& into, std::string_view value);

struct KovSecretText {
    std::string text;
    KovSecretText() = default;
    // A text is copied; a string given away is taken over with no copy left
    // behind in it.
    explicit KovSecretText(const std::string& value) : text(value) {}
    explicit KovSecretText(std::string&& value) noexcept { kov_move_text(text, value); }
    ~KovSecretText() { Wipe(); }
    KovSecretText(const KovSecretText&) = delete;
    KovSecretText& operator=(const KovSecretText&) = delete;
    // A move hands the text over and leaves no copy in the source.
    KovSecretText(KovSecretText&& other) noexcept { kov_move_text(text, other.text); }
    KovSecretText& operator=(KovSecretText&& other) noexcept {
        if (this != &other)
            kov_move_text(text, other.text);
        return *this;
    }
    // Each assignment wipes the value held before. A text or a view is
    // copied; a string given away is taken over with no copy left behind.
    KovSecretText& operator=(std::string_view value) {
        kov_assign_text(text, value);
        return *this;
    }
    KovSecretText& operator=(const char* value) { return *this = std::string_view(value ? value : ""); }
    KovSecretText& operator=(std::string&& value) {
        kov_move_text(text, value);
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
