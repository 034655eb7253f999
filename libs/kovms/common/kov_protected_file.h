#pragma once
// Files that hold a text enciphered with CTranslate: the whole file is the
// ciphertext of the text and its NUL, with no header. A bare name lies in
// the local folder; a name that contains '\' is a full path.
#include <cstdint>
#include <string>

// Enciphers text (with its NUL) into the file, replacing it only once the
// whole file is written. reserved is ignored. true on success.
bool kov_write_text_to_file(const char* name, int reserved, const char* text);

// Reads and deciphers the file. On success *out_text is a new buffer (free
// with delete[]) holding the text and a NUL, and *out_length (when given)
// the text's length; on failure *out_text is null.
bool kov_read_text_from_file(const char* name, int reserved1, int reserved2, uint32_t* out_length,
                             char** out_text);

// The path a protected-file name stands for ("" when the local folder cannot
// be had).
std::string kov_protected_file_path(const char* name);
