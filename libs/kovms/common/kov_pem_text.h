#pragma once
// The trimmed view of a PEM text that the certificate files are written from.
#include <cstddef>

// Returns text after its leading white space and cuts trailing blanks and
// tabs in place (line ends stay). *length receives the view's length.
char* kov_pem_trim(char* text, size_t* length);
