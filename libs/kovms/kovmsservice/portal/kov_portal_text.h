#pragma once
// Texts of the portal's answers as the portal stage keeps them.
#include "CString.h"

// The text, or an empty text for null.
inline CString text_or_empty(const char* text) {
    return CString(text ? text : "");
}
