/*
 * Trims a PEM text without copying: the result points into the caller's buffer, so that buffer
 * must outlive it and be writable.
 */
#include "kov_pem_text.h"

#include <cctype>
#include <cstring>

char* kov_pem_trim(char* text, size_t* length) {
    if (!text) {
        if (length)
            *length = 0;
        return nullptr;
    }
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        text[--n] = '\0';
    if (length)
        *length = n;
    return text;
}
