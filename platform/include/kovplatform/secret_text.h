#pragma once
// The one way secrets are wiped: the byte wipe, the wipe of a text or a
// byte vector that held a secret, and a text that wipes itself when it goes
// (a password, a cookie, a passphrase, a body that carries one).
#include <cstddef>
#include <string>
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
    void Wipe() { kov_wipe_text(text); }
};
