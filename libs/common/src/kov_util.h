#pragma once
// Procedural text and file helpers used by every module.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kov_mem.h"
#include "kovplatform/secret_text.h"

// Bounded copy: at most size - 1 bytes and a NUL (nothing when size is 0).
// Returns the source's length (0 when either pointer is null, nothing copied).
size_t kov_strlcpy(char* destination, const char* source, size_t size);

// Bounded append within size bytes in all; returns the length it tried to
// create (the destination's length within size plus the source's length).
size_t kov_strlcat(char* destination, const char* source, size_t size);

// With a buffer: formats at most size - 1 characters and a NUL; returns the
// count written, or -1 when the text was cut or formatting failed. With a
// null buffer: the number of characters the text needs.
int kov_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A heap copy (free with delete[]), or null for a null text or on failure.
char* kov_strdup(const char* text);

// Replaces *target (a heap text allocated with kov_calloc) with a copy of
// text. Refuses a text whose length + 1 exceeds max_size. 0 or -1.
int kov_util_set_string(kov_mem_stats* stats, char** target, const char* text, int max_size);

char* kov_util_str_tolower(char* text);

// First case-insensitive occurrence of pattern in text, or null.
const char* kov_util_stristr(const char* text, const char* pattern);

// Decodes hex digits (white space allowed between them) into a new buffer
// (free with delete[]); null for an empty text, a stray character, or an odd
// or zero number of digits.
unsigned char* kov_str2val(const char* hex, int* out_count);

// Escapes '<', '>', '&' and '"'. The buffer must hold 6 bytes per character
// plus one. Returns the buffer.
char* kov_util_xml_escape(const char* text, char* out);
// The same into a std::string.
std::string kov_util_xml_escape(const char* text);

// URL-encodes into a new buffer of 3 * (length + 1) bytes (free with
// delete[]). 0, or -1 for a null text or when it cannot allocate.
int kov_util_normalize_url(const char* text, char** out);
// The same encoding as a string (null: empty). The room is taken up front
// and the bytes written into it directly, so no partial copy of a secret is
// left behind in freed memory; a caller that encodes a secret wipes the
// result when done.
std::string kov_url_encoded(const char* text);

// 1 when every byte is a letter, a digit, one of "&%=" or NUL; else 0.
int kov_util_is_urlencoded(const char* bytes, size_t length);

// kov_wipe_bytes over the text up to its NUL.
void kov_wipe_string(char* text);

// Writes the bytes to the file, created with mode 0600 and never through a
// link. For a writing mode ("w", "wb") the bytes go to a temporary file
// beside it, which replaces the file once every write and the close
// succeeded; an appending mode appends. 0 or -1.
int kov_util_buf_to_file(const char* path, const void* bytes, uint32_t length, const char* mode);

// The lines a copy logs when the source cannot be opened or the
// destination cannot be created: formats that take the path.
struct KovFileCopyTexts {
    const char* sourceNotOpened;
    const char* destinationNotCreated;
};

// Copies the file in chunks of 8192 bytes. 0 or -1 (a read error included).
// texts: the caller's lines for the two opens; null gives "Failed to open
// file '%s'" and "Failed to create file '%s'".
int kov_util_copy_file(const char* source, const char* destination, const KovFileCopyTexts* texts = nullptr);

// The client operating system's name for its code ("Unknown OS" otherwise).
const char* kov_util_os_type_name(int code);
