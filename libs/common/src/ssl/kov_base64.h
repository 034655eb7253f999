#pragma once
// Base64 encoding (RFC 4648, standard alphabet, '=' fill).
#include <cstddef>

// Bytes an encoding of length bytes needs, NUL included.
constexpr size_t kov_base64_encoded_size(size_t length) { return 4 * ((length + 2) / 3) + 1; }

// Writes the text and a NUL into out, which must hold
// kov_base64_encoded_size(length) bytes. Returns the text's length.
int kov_base64_encode(char* out, const void* bytes, size_t length);
