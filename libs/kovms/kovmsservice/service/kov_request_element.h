#pragma once
// Reading the elements of a request from the app.
#include "CObjDB.h"

// The text of the request's element, or null when absent or without text.
inline const char* element_text(CObjDB* request, const char* name) {
    const char* text = request ? request->GetString(name) : nullptr;
    return text && text[0] ? text : nullptr;
}
