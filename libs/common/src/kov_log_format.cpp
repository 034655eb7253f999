// The log's own printf: the common conversions by hand, everything else by
// vsnprintf (see kov_log_format.h). The rules below are the C library's:
// precision is the least number of digits, the 0 flag counts only without
// a precision and without '-', '#' gives octal a leading 0 and hexadecimal
// a 0x prefix when the value is not 0, '+' wins over ' '.
//
// Every text an argument brings (%s, %c, their wide forms, %m) is written
// with its control characters escaped, here and nowhere else, so that no
// caller can forget it: an argument can neither end its line early nor
// start another one. The format's own text places the line breaks. One
// exception keeps whole lines handed over as "%s" working: a line feed that
// is an argument's last character, where the argument ends the format, is
// kept, since the message ends there anyway and nothing follows it.
#include "kov_log_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <wchar.h>

#include "kovplatform/control_escape.h"

namespace {

constexpr int kMaxField = 1 << 20;  // larger widths and precisions go to vsnprintf

// Characters go to out[0..limit); anything beyond is cut, as vsnprintf cuts.
// The length of text cut to at most room bytes: a UTF-8 character the
// cut would split is left out whole when the part kept holds a byte of
// 0x80 to 0x9F, which alone is a C1 control to an 8-bit terminal.
size_t whole_characters(std::string_view text, size_t room) {
    for (size_t back = 1; back <= 3 && back <= room; ++back) {
        const size_t start = room - back;
        const size_t length = kovplatform::character_length_at(text.substr(start));
        if (length <= back)
            continue;
        for (size_t at = start + 1; at < room; ++at)
            if ((static_cast<unsigned char>(text[at]) & 0xE0) == 0x80)
                return start;
        break;
    }
    return room;
}

class Sink {
public:
    Sink(char* out, size_t limit) : out_(out), limit_(limit) {}

    bool full() const { return pos_ >= limit_; }
    size_t length() const { return pos_; }

    void put(char c) {
        if (pos_ < limit_)
            out_[pos_++] = c;
    }
    void put(const char* text, size_t length) {
        size_t room = limit_ - pos_;
        if (length > room)
            length = whole_characters(std::string_view(text, length), room);
        memcpy(out_ + pos_, text, length);
        pos_ += length;
    }
    // Writes text with its control characters escaped.
    void put_escaped(const char* text, size_t length) {
        size_t run = 0;
        for (size_t i = 0; i < length;) {
            const std::string_view rest(text + i, length - i);
            const size_t control = kovplatform::control_character_at(rest);
            if (control == 0) {
                i += kovplatform::character_length_at(rest);
                continue;
            }
            put(text + run, i - run);
            char escape[kovplatform::kControlEscapeSize];
            put(escape, kovplatform::control_character_escape(std::string_view(text + i, control), escape));
            i += control;
            run = i;
        }
        put(text + run, length - run);
    }
    // Room for a piece the C library formats in place: the bytes left and
    // the NUL after them.
    char* here() { return out_ + pos_; }
    size_t room() const { return limit_ - pos_; }
    void advance(size_t count) { pos_ += std::min(count, room()); }

    void pad(char c, int count) {
        if (count <= 0)
            return;
        size_t n = static_cast<size_t>(count);
        size_t room = limit_ - pos_;
        if (n > room)
            n = room;
        memset(out_ + pos_, c, n);
        pos_ += n;
    }

private:
    char* out_;
    size_t limit_;
    size_t pos_ = 0;
};

enum class Length { none, hh, h, l, ll, j, z, t };

struct Spec {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    bool group = false;  // ' : thousands grouping, left to the library
    int width = 0;
    int precision = -1;  // none
    Length length = Length::none;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits after the field's start; false when the number is too large.
bool read_number(const char*& f, int& value) {
    value = 0;
    while (is_digit(*f)) {
        value = value * 10 + (*f++ - '0');
        if (value > kMaxField)
            return false;
    }
    return true;
}

long long signed_argument(Length length, va_list& args) {
    switch (length) {
    case Length::hh: return static_cast<signed char>(va_arg(args, int));
    case Length::h: return static_cast<short>(va_arg(args, int));
    case Length::l: return va_arg(args, long);
    case Length::ll: return va_arg(args, long long);
    case Length::j: return va_arg(args, intmax_t);
    case Length::z: return va_arg(args, ssize_t);
    case Length::t: return va_arg(args, ptrdiff_t);
    case Length::none: break;
    }
    return va_arg(args, int);
}

unsigned long long unsigned_argument(Length length, va_list& args) {
    switch (length) {
    case Length::hh: return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::h: return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::l: return va_arg(args, unsigned long);
    case Length::ll: return va_arg(args, unsigned long long);
    case Length::j: return va_arg(args, uintmax_t);
    case Length::z: return va_arg(args, size_t);
    case Length::t: return static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
    case Length::none: break;
    }
    return va_arg(args, unsigned);
}

void put_integer(Sink& out, const Spec& spec, unsigned long long magnitude, char sign, char conversion) {
    char digits[24];  // 22 octal digits at most
    int n = 0;
    if (conversion == 'o') {
        for (unsigned long long v = magnitude; v; v >>= 3)
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + (v & 7));
    } else if (conversion == 'x' || conversion == 'X') {
        const char* hex = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (unsigned long long v = magnitude; v; v >>= 4)
            digits[sizeof digits - 1 - n++] = hex[v & 15];
    } else if (magnitude <= UINT32_MAX) {
        // Two digits a step, in 32 bits: most numbers in log lines are small.
        static const char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        uint32_t v = static_cast<uint32_t>(magnitude);
        while (v >= 100) {
            const uint32_t pair = v % 100;
            v /= 100;
            n += 2;
            memcpy(digits + sizeof digits - n, pairs + 2 * pair, 2);
        }
        if (v >= 10) {
            n += 2;
            memcpy(digits + sizeof digits - n, pairs + 2 * v, 2);
        } else if (v > 0) {
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v);
        }
    } else {
        for (unsigned long long v = magnitude; v; v /= 10)
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
    }
    // A value of 0 has one digit, unless the precision is 0.
    if (magnitude == 0 && spec.precision != 0)
        digits[sizeof digits - 1 - n++] = '0';

    int zeros = spec.precision > n ? spec.precision - n : 0;
    if (conversion == 'o' && spec.alt && zeros == 0 && (n == 0 || digits[sizeof digits - n] != '0'))
        zeros = 1;
    const char* prefix = "";
    int prefix_length = 0;
    if (spec.alt && magnitude != 0 && (conversion == 'x' || conversion == 'X')) {
        prefix = conversion == 'x' ? "0x" : "0X";
        prefix_length = 2;
    }
    int total = (sign ? 1 : 0) + prefix_length + zeros + n;
    int fill = spec.width > total ? spec.width - total : 0;
    if (fill && !spec.minus && spec.zero && spec.precision < 0) {
        zeros += fill;
        fill = 0;
    }
    if (!spec.minus)
        out.pad(' ', fill);
    if (sign)
        out.put(sign);
    out.put(prefix, static_cast<size_t>(prefix_length));
    out.pad('0', zeros);
    out.put(digits + sizeof digits - n, static_cast<size_t>(n));
    if (spec.minus)
        out.pad(' ', fill);
}

// The length text shows with its control characters escaped.
size_t escaped_length(const char* text, size_t length) {
    size_t shown = 0;
    for (size_t i = 0; i < length;) {
        const std::string_view rest(text + i, length - i);
        const size_t control = kovplatform::control_character_at(rest);
        if (control == 0) {
            const size_t character = kovplatform::character_length_at(rest);
            shown += character;
            i += character;
            continue;
        }
        char escape[kovplatform::kControlEscapeSize];
        shown += kovplatform::control_character_escape(std::string_view(text + i, control), escape);
        i += control;
    }
    return shown;
}

// Whether a control character may start in text: a loop without an early
// exit, which the compiler turns into vector code.
bool may_have_control(const char* text, size_t length) {
    unsigned char found = 0;
    for (size_t i = 0; i < length; ++i)
        found |= static_cast<unsigned char>(kovplatform::may_start_control(static_cast<unsigned char>(text[i])));
    return found != 0;
}

// An argument's text, padded to the field's width. ends_message: nothing
// of the format follows the argument, so its final line feed is kept.
void put_argument(Sink& out, const Spec& spec, const char* text, size_t length, bool ends_message) {
    const bool line_end = ends_message && length != 0 && text[length - 1] == '\n' && !spec.minus;
    const size_t body = line_end ? length - 1 : length;
    const size_t shown = escaped_length(text, body) + (line_end ? 1 : 0);
    const int fill = spec.width > 0 && static_cast<size_t>(spec.width) > shown ? spec.width - static_cast<int>(shown) : 0;
    if (!spec.minus)
        out.pad(' ', fill);
    out.put_escaped(text, body);
    if (line_end)
        out.put('\n');
    if (spec.minus)
        out.pad(' ', fill);
}

// A %s of a narrow text; the C library's flags other than '-' mean nothing
// for it (a '0' pads with blanks, as the library pads).
void put_text(Sink& out, const Spec& spec, const char* text, bool ends_message) {
    const size_t length =
        spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision)) : strlen(text);
    if (!may_have_control(text, length)) {  // the common case
        int fill = spec.width > 0 && static_cast<size_t>(spec.width) > length ? spec.width - static_cast<int>(length) : 0;
        if (!spec.minus)
            out.pad(' ', fill);
        out.put(text, length);
        if (spec.minus)
            out.pad(' ', fill);
        return;
    }
    put_argument(out, spec, text, length, ends_message);
}

// The conversion again as one piece for the C library, with the field's
// width and precision as numbers and the given length modifier.
void piece_format(char (&piece)[48], const Spec& spec, const char* length, char conversion) {
    snprintf(piece, sizeof piece, "%%%s%s%s%s%s%s", spec.minus ? "-" : "", spec.plus ? "+" : "",
             spec.space ? " " : "", spec.alt ? "#" : "", spec.zero ? "0" : "", spec.group ? "'" : "");
    size_t used = strlen(piece);
    if (spec.width)
        used += static_cast<size_t>(snprintf(piece + used, sizeof piece - used, "%d", spec.width));
    if (spec.precision >= 0)
        used += static_cast<size_t>(snprintf(piece + used, sizeof piece - used, ".%d", spec.precision));
    snprintf(piece + used, sizeof piece - used, "%s%c", length, conversion);
}

// The pieces below are formats made by piece_format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// A number the C library formats (floating point, grouping, a pointer with
// flags or null), in place.
template <typename Value>
void put_library_number(Sink& out, const char* piece, Value value) {
    const int written = snprintf(out.here(), out.room() + 1, piece, value);
    if (written > 0)
        out.advance(static_cast<size_t>(written));
}

// A text the C library formats (a wide text or character, a null text),
// then escaped like every argument's text.
template <typename Value>
void put_library_text(Sink& out, const char* piece, Value value, bool ends_message) {
    const int needed = snprintf(nullptr, 0, piece, value);
    if (needed <= 0)
        return;  // nothing, or a wide text the locale cannot show
    try {
        std::string text(static_cast<size_t>(needed), '\0');
        snprintf(text.data(), text.size() + 1, piece, value);
        put_argument(out, Spec{}, text.data(), text.size(), ends_message);
    } catch (const std::bad_alloc&) {
        // no memory: the piece is left out
    }
}

#pragma GCC diagnostic pop

// Reads a conversion's flags, width, precision and length after its "%"
// into spec, taking "*" fields from args; f is left at the conversion
// character. False when the format needs vsnprintf as a whole.
bool read_spec(const char*& f, va_list& args, Spec& spec, bool& long_double) {
    for (bool more = true; more;) {
        switch (*f) {
        case '-': spec.minus = true; ++f; break;
        case '+': spec.plus = true; ++f; break;
        case ' ': spec.space = true; ++f; break;
        case '#': spec.alt = true; ++f; break;
        case '0': spec.zero = true; ++f; break;
        case '\'': spec.group = true; ++f; break;
        default: more = false; break;
        }
    }
    if (*f == '*') {
        ++f;
        if (is_digit(*f))
            return false;  // "*n$": positional
        int width = va_arg(args, int);
        if (width < -kMaxField || width > kMaxField)
            return false;
        if (width < 0) {
            spec.minus = true;
            width = -width;
        }
        spec.width = width;
    } else if (!read_number(f, spec.width) || *f == '$') {
        return false;  // too wide, or positional
    }
    if (*f == '.') {
        ++f;
        if (*f == '*') {
            ++f;
            if (is_digit(*f))
                return false;
            int precision = va_arg(args, int);
            if (precision > kMaxField)
                return false;
            spec.precision = precision < 0 ? -1 : precision;
        } else if (!read_number(f, spec.precision)) {
            return false;
        }
    }
    switch (*f) {
    case 'h':
        spec.length = f[1] == 'h' ? Length::hh : Length::h;
        f += spec.length == Length::hh ? 2 : 1;
        break;
    case 'l':
        spec.length = f[1] == 'l' ? Length::ll : Length::l;
        f += spec.length == Length::ll ? 2 : 1;
        break;
    case 'L': long_double = true; [[fallthrough]];
    case 'q': spec.length = Length::ll; ++f; break;
    case 'j': spec.length = Length::j; ++f; break;
    case 'z': case 'Z': spec.length = Length::z; ++f; break;
    case 't': spec.length = Length::t; ++f; break;
    default: break;
    }
    return true;
}

// False when the format needs vsnprintf as a whole (positional arguments,
// a conversion the C library does not know, a field wider than kMaxField);
// the sink's text is then unused. error_number: errno when the line began.
bool format_by_hand(Sink& out, const char* format, va_list& args, int error_number) {
    const char* f = format;
    for (;;) {
        const char* percent = strchrnul(f, '%');
        out.put(f, static_cast<size_t>(percent - f));
        if (*percent == '\0' || out.full())
            return true;
        f = percent + 1;

        Spec spec;
        bool long_double = false;
        if (!read_spec(f, args, spec, long_double))
            return false;
        const bool plain = !spec.plus && !spec.space && !spec.alt && !spec.zero && !spec.group;
        const char conversion = *f;
        // A format that ends in a lone "%" has no character after its conversion.
        const bool ends_message = conversion != '\0' && f[1] == '\0';
        const bool wide = spec.length == Length::l || conversion == 'C' || conversion == 'S';
        char piece[48];
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value = signed_argument(spec.length, args);
            if (spec.group) {
                piece_format(piece, spec, "ll", conversion);
                put_library_number(out, piece, value);
                break;
            }
            unsigned long long magnitude =
                value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            char sign = value < 0 ? '-' : spec.plus ? '+' : spec.space ? ' ' : '\0';
            put_integer(out, spec, magnitude, sign, 'd');
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long value = unsigned_argument(spec.length, args);
            if (spec.group) {
                piece_format(piece, spec, "ll", conversion);
                put_library_number(out, piece, value);
                break;
            }
            put_integer(out, spec, value, '\0', conversion);
            break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (long_double) {
                piece_format(piece, spec, "L", conversion);
                put_library_number(out, piece, va_arg(args, long double));
            } else {
                piece_format(piece, spec, "", conversion);
                put_library_number(out, piece, va_arg(args, double));
            }
            break;
        case 's':
        case 'S':
            if (wide) {
                piece_format(piece, spec, "l", 's');
                put_library_text(out, piece, va_arg(args, const wchar_t*), ends_message);
            } else if (const char* text = va_arg(args, const char*)) {
                put_text(out, spec, text, ends_message);
            } else {
                piece_format(piece, spec, "", 's');
                put_library_text(out, piece, static_cast<const char*>(nullptr), ends_message);  // "(null)"
            }
            break;
        case 'c':
        case 'C':
            if (wide) {
                piece_format(piece, spec, "l", 'c');
                put_library_text(out, piece, va_arg(args, wint_t), ends_message);
            } else {
                // The precision and the flags but '-' mean nothing for it.
                char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
                Spec field;
                field.minus = spec.minus;
                field.width = spec.width;
                put_argument(out, field, &c, 1, ends_message);
            }
            break;
        case 'm': {
            char buffer[256];
            put_text(out, spec, strerror_r(error_number, buffer, sizeof buffer), ends_message);
            break;
        }
        case 'p': {
            const void* pointer = va_arg(args, const void*);
            if (!plain || spec.minus || spec.width || spec.precision >= 0 || spec.length != Length::none || !pointer) {
                piece_format(piece, spec, "", 'p');
                put_library_number(out, piece, pointer);  // "(nil)" is the library's word
                break;
            }
            Spec hex;
            hex.alt = true;
            put_integer(out, hex, reinterpret_cast<uintptr_t>(pointer), '\0', 'x');
            break;
        }
        case 'n':
            (void)va_arg(args, void*);  // a log line stores nothing through its arguments
            break;
        case '%':
            out.put('%');  // the library ignores flags, width and precision here
            break;
        default:
            return false;  // a conversion the library may know, the end of the text...
        }
        ++f;
    }
}

// The library's text for the whole message, at text[0..] (length bytes),
// written again with every control character escaped but a final line feed
// that the format itself ends with.
void put_escaped_message(Sink& out, const char* text, size_t length, const char* format) {
    const size_t format_length = strlen(format);
    const bool line_end = length != 0 && text[length - 1] == '\n' && format_length != 0 &&
                          format[format_length - 1] == '\n';
    out.put_escaped(text, line_end ? length - 1 : length);
    if (line_end)
        out.put('\n');
}

}  // namespace

size_t kov_log_format_append(char* out, size_t size, size_t used, const char* format, va_list args) {
    const int error_number = errno;
    if (used >= size)
        used = size - 1;
    va_list fallback;
    va_copy(fallback, args);
    va_list own;
    va_copy(own, args);
    Sink sink(out + used, size - 1 - used);
    bool done = format_by_hand(sink, format, own, error_number);
    va_end(own);
    size_t length;
    if (done) {
        length = used + sink.length();
        out[length] = '\0';
    } else {
        // The library's text first, then escaped into the buffer from a copy.
        try {
            errno = error_number;
            const int needed = vsnprintf(nullptr, 0, format, fallback);
            std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
            if (needed > 0) {
                va_list again;
                va_copy(again, args);
                errno = error_number;
                vsnprintf(text.data(), text.size() + 1, format, again);
                va_end(again);
            }
            Sink whole(out + used, size - 1 - used);
            put_escaped_message(whole, text.data(), text.size(), format);
            length = used + whole.length();
        } catch (const std::bad_alloc&) {
            length = used;  // no memory: the message is left out
        }
        out[length] = '\0';
    }
    va_end(fallback);
    return length;
}
