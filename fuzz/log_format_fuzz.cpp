// The log's own printf against the C library's: the input picks a
// conversion (flags, width, precision, length, type), its argument, the
// text around it and the buffer size; both texts must be equal for an
// argument without control characters. With them, the argument's control
// characters (C0, DEL, and in UTF-8 the C1 controls, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates) are
// escaped: the text holds no more of them than the format brings, and one
// line feed that may end the message. A byte of 0x80 to 0x9F that is no
// part of a UTF-8 character is a control of its own (an 8-bit terminal's
// C1 control).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "kov_log_format.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint64_t word() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | byte();
        return value;
    }
    std::string text(size_t most) {
        std::string out;
        size_t length = byte() % (most + 1);
        for (size_t i = 0; i < length; ++i) {
            char c = static_cast<char>(byte());
            out += c == '\0' ? '.' : c;
        }
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void compare(size_t size, size_t used, const char* format, ...) {
    char ours[512];
    char theirs[512];
    memset(ours, 'P', used);
    memset(theirs, 'P', used);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    size_t length = kov_log_format_append(ours, size, used, format, args);
    if (vsnprintf(theirs + used, size - used, format, copy) < 0)
        theirs[used] = '\0';
    theirs[size - 1] = '\0';
    va_end(copy);
    va_end(args);
    if (strcmp(ours, theirs) != 0 || length != strlen(theirs)) {
        fprintf(stderr, "format \"%s\" size %zu used %zu\nours   \"%s\" (%zu)\ntheirs \"%s\"\n", format, size, used,
                ours, length, theirs);
        abort();
    }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// What the comparison gives both: no control character, and none of the
// lead bytes of the escaped UTF-8 forms (C1 controls, line and paragraph
// separators, bidirectional embeddings, overrides and isolates), so that
// neither escaping nor its guard of a lead byte at the argument's end can
// differ from the C library.
bool is_escaped(unsigned char c) { return is_control(c) || (c >= 0x80 && c <= 0x9F) || c == 0xC2 || c == 0xE2; }

// The length of the well-formed UTF-8 character text starts with (RFC 3629's
// table of byte ranges), 1 for any other byte.
size_t utf8_length_at(const unsigned char* text) {
    struct Form {
        unsigned char lead_low, lead_high, second_low, second_high;
        size_t length;
    };
    static constexpr Form kForms[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const Form& form : kForms) {
        if (text[0] < form.lead_low || text[0] > form.lead_high)
            continue;
        if (text[1] < form.second_low || text[1] > form.second_high)
            return 1;
        for (size_t at = 2; at < form.length; ++at)
            if (text[at] < 0x80 || text[at] > 0xBF)
                return 1;
        return form.length;
    }
    return 1;
}

// The length of the control character written in UTF-8 that text starts
// with (U+0080 to U+009F, U+2028 to U+202E, U+2066 to U+2069), 0 for none.
size_t utf8_control_at(const unsigned char* text) {
    if (text[0] == 0xC2 && text[1] >= 0x80 && text[1] <= 0x9F)
        return 2;
    if (text[0] == 0xE2 && text[1] == 0x80 && text[2] >= 0xA8 && text[2] <= 0xAE)
        return 3;
    if (text[0] == 0xE2 && text[1] == 0x81 && text[2] >= 0xA6 && text[2] <= 0xA9)
        return 3;
    return 0;
}

size_t controls(const char* text) {
    size_t count = 0;
    for (auto at = reinterpret_cast<const unsigned char*>(text); *at;) {
        const size_t utf8 = utf8_control_at(at);
        const size_t character = utf8 != 0 ? utf8 : utf8_length_at(at);
        const bool stray_c1 = character == 1 && *at >= 0x80 && *at <= 0x9F;
        count += utf8 != 0 || is_control(*at) || stray_c1 ? 1 : 0;
        at += character;
    }
    return count;
}

// The argument's control characters do not reach the text.
void check_escaped(size_t size, size_t used, const char* format, ...) {
    char ours[512];
    memset(ours, 'P', used);
    va_list args;
    va_start(args, format);
    kov_log_format_append(ours, size, used, format, args);
    va_end(args);
    if (controls(ours + used) > controls(format) + 1) {
        fprintf(stderr, "format \"%s\" size %zu used %zu: an argument's control character in \"%s\"\n", format,
                size, used, ours + used);
        abort();
    }
}

}  // namespace

// The sanitizer's own check of printf formats stops at forms the C library
// takes (odd flag orders, unknown conversions); the comparison is the check.
extern "C" const char* __asan_default_options() { return "check_printf=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    std::string format = in.text(8);
    for (size_t i = 0; i < format.size(); ++i)
        if (format[i] == '%' || is_escaped(static_cast<unsigned char>(format[i])))
            format[i] = '_';  // the text around the conversion has no conversion of its own, nor a lead byte an argument could complete
    format += '%';
    const uint8_t flags = in.byte();
    for (int i = 0; i < 5; ++i)
        if (flags & (1 << i))
            format += "-+ #0"[i];
    const uint8_t width = in.byte();
    if (width & 0x80)
        format += std::to_string(width & 0x3F);
    const uint8_t precision = in.byte();
    if (precision & 0x80)
        format += "." + std::to_string(precision & 0x3F);
    static const char* const lengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "q", "Z"};
    const char* length = lengths[in.byte() % 10];
    static const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X', 'c', 's', 'p', '%'};
    const char conversion = conversions[in.byte() % sizeof conversions];
    const bool integer = strchr("diuoxX", conversion) != nullptr;
    if (integer)
        format += length;
    format += conversion;
    std::string after = in.text(4);
    for (char& c : after)
        if (c == '%' || is_escaped(static_cast<unsigned char>(c)))
            c = '_';
    format += after;
    const size_t buffer = 1 + in.byte() % 200;
    const size_t used = in.byte() % buffer;
    const uint64_t value = in.word();
    const std::string text = in.text(40);

    if (integer) {
        const bool is_signed = conversion == 'd' || conversion == 'i';
        if (!strcmp(length, "") || !strcmp(length, "hh") || !strcmp(length, "h"))
            compare(buffer, used, format.c_str(), static_cast<int>(value));
        else if (!strcmp(length, "l"))
            compare(buffer, used, format.c_str(), static_cast<long>(value));
        else if (!strcmp(length, "ll") || !strcmp(length, "q"))
            compare(buffer, used, format.c_str(), static_cast<long long>(value));
        else if (!strcmp(length, "j"))
            compare(buffer, used, format.c_str(), static_cast<intmax_t>(value));
        else if (!strcmp(length, "z") || !strcmp(length, "Z"))
            is_signed ? compare(buffer, used, format.c_str(), static_cast<ssize_t>(value))
                      : compare(buffer, used, format.c_str(), static_cast<size_t>(value));
        else
            compare(buffer, used, format.c_str(), static_cast<ptrdiff_t>(value));
    } else if (conversion == 'c') {
        const int c = static_cast<int>(value & 0xFF);
        compare(buffer, used, format.c_str(), is_escaped(static_cast<unsigned char>(c)) ? '.' : c);
        check_escaped(buffer, used, format.c_str(), c);
    } else if (conversion == 's') {
        std::string plain = text;
        for (char& c : plain)
            if (is_escaped(static_cast<unsigned char>(c)))
                c = '.';
        compare(buffer, used, format.c_str(), (value & 1) ? plain.c_str() : static_cast<const char*>(nullptr));
        check_escaped(buffer, used, format.c_str(), text.c_str());
    } else if (conversion == 'p') {
        compare(buffer, used, format.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
    } else {
        compare(buffer, used, format.c_str());
    }
    return 0;
}
