#pragma once
// printf formatting for the log's lines, several times cheaper than
// vsnprintf for the conversions that log lines use: d i u o x X c s p and
// %%, with the flags - + space # 0, a width and a precision (digits or *),
// and the length modifiers hh h l ll q j z Z t. Every other conversion or
// form (floating point, %m, %n, wide characters, positional arguments,
// grouping, and flags that mean nothing for s, c and p) hands the whole
// message to vsnprintf. Either way the bytes are vsnprintf's.
#include <cstdarg>
#include <cstddef>

// Formats the message at out[used..], keeping the whole text within size
// bytes with its NUL (as vsnprintf into out + used would, size - used
// bytes). Returns the text's length up to its first NUL (a %c of 0 ends the
// text there, as it does for every reader of the line). size must be at
// least 1 and used below size.
size_t kov_log_format_append(char* out, size_t size, size_t used, const char* format, va_list args);
