#pragma once
// Single passwords enciphered with CTranslate, and the wipe of plain copies.
#include <cstddef>
#include <cstdint>

// Enciphers password (with its NUL) into out. *out_length: the room of out
// on entry, the ciphertext's length on success. 1, or 0 (also when out is
// too small).
int kov_set_password(const char* password, unsigned char* out, uint32_t* out_length);

// Deciphers cipher_length bytes into out. *out_length: the room of out on
// entry, the plain length (counting the password's NUL) on success. 1, or 0.
int kov_get_password(const unsigned char* cipher, uint32_t cipher_length, char* out, uint32_t* out_length);

// Overwrites length bytes three times with multiply-with-carry output.
void kov_clean_password(void* buffer, size_t length);
