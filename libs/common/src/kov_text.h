#pragma once
// Small text helpers every library uses: a null text read as empty, the
// "yes" flag of settings and answers, a flag written as "true" or "false".
#include <cstring>

// The text, or "" for null.
inline const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// No text: null or "".
inline bool is_empty(const char* text) {
    return !text || !text[0];
}

// The text is exactly "yes".
inline bool is_yes(const char* text) {
    return text && std::strcmp(text, "yes") == 0;
}

inline const char* true_false(bool flag) {
    return flag ? "true" : "false";
}
