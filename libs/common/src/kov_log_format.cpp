// The log's own printf: the common conversions by hand, everything else by
// vsnprintf (see kov_log_format.h). The rules below are the C library's:
// precision is the least number of digits, the 0 flag counts only without
// a precision and without '-', '#' gives octal a leading 0 and hexadecimal
// a 0x prefix when the value is not 0, '+' wins over ' '.
#include "kov_log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace {

constexpr int kMaxField = 1 << 20;  // larger widths and precisions go to vsnprintf

// Characters go to out[0..limit); anything beyond is cut, as vsnprintf cuts.
class Sink {
public:
    Sink(char* out, size_t limit) : out_(out), limit_(limit) {}

    bool full() const { return pos_ >= limit_; }
    size_t length() const { return pos_; }
    bool wrote_nul() const { return wrote_nul_; }
    void mark_nul() { wrote_nul_ = true; }

    void put(char c) {
        if (pos_ < limit_)
            out_[pos_++] = c;
    }
    void put(const char* text, size_t length) {
        size_t room = limit_ - pos_;
        if (length > room)
            length = room;
        memcpy(out_ + pos_, text, length);
        pos_ += length;
    }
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
    bool wrote_nul_ = false;
};

enum class Length { none, hh, h, l, ll, j, z, t };

struct Spec {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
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

void put_padded(Sink& out, const Spec& spec, const char* text, size_t length) {
    int fill = spec.width > static_cast<int>(length) ? spec.width - static_cast<int>(length) : 0;
    if (!spec.minus)
        out.pad(' ', fill);
    out.put(text, length);
    if (spec.minus)
        out.pad(' ', fill);
}

// False when the format needs vsnprintf; the sink's text is then unused.
bool format_by_hand(Sink& out, const char* format, va_list& args) {
    const char* f = format;
    for (;;) {
        const char* percent = strchrnul(f, '%');
        out.put(f, static_cast<size_t>(percent - f));
        if (*percent == '\0' || out.full())
            return true;
        f = percent + 1;

        Spec spec;
        for (bool more = true; more;) {
            switch (*f) {
            case '-': spec.minus = true; ++f; break;
            case '+': spec.plus = true; ++f; break;
            case ' ': spec.space = true; ++f; break;
            case '#': spec.alt = true; ++f; break;
            case '0': spec.zero = true; ++f; break;
            default: more = false; break;
            }
        }
        if (*f == '*') {
            ++f;
            int width = va_arg(args, int);
            if (width < -kMaxField || width > kMaxField)
                return false;
            if (width < 0) {
                spec.minus = true;
                width = -width;
            }
            spec.width = width;
        } else if (!read_number(f, spec.width)) {
            return false;
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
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
        case 'q': case 'L': spec.length = Length::ll; ++f; break;
        case 'j': spec.length = Length::j; ++f; break;
        case 'z': case 'Z': spec.length = Length::z; ++f; break;
        case 't': spec.length = Length::t; ++f; break;
        default: break;
        }
        const bool plain = !spec.plus && !spec.space && !spec.alt && !spec.zero;
        const char conversion = *f;
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value = signed_argument(spec.length, args);
            unsigned long long magnitude =
                value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            char sign = value < 0 ? '-' : spec.plus ? '+' : spec.space ? ' ' : '\0';
            put_integer(out, spec, magnitude, sign, 'd');
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            put_integer(out, spec, unsigned_argument(spec.length, args), '\0', conversion);
            break;
        case 's': {
            if (!plain || spec.length != Length::none)
                return false;
            const char* text = va_arg(args, const char*);
            if (!text)
                return false;  // the library's own words for null
            size_t length = spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision)) : strlen(text);
            put_padded(out, spec, text, length);
            break;
        }
        case 'c': {
            if (!plain || spec.length != Length::none || spec.precision >= 0)
                return false;
            char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
            put_padded(out, spec, &c, 1);
            if (c == '\0')
                out.mark_nul();  // every reader of the line stops here
            break;
        }
        case 'p': {
            if (!plain || spec.minus || spec.width || spec.precision >= 0 || spec.length != Length::none)
                return false;
            const void* pointer = va_arg(args, const void*);
            if (!pointer)
                return false;  // "(nil)" is the library's word
            Spec hex;
            hex.alt = true;
            put_integer(out, hex, reinterpret_cast<uintptr_t>(pointer), '\0', 'x');
            break;
        }
        case '%':
            if (!plain || spec.minus || spec.width || spec.precision >= 0 || spec.length != Length::none)
                return false;
            out.put('%');
            break;
        default:
            return false;  // floating point, %m, %n, positional arguments, wide texts, the end of the text...
        }
        ++f;
    }
}

}  // namespace

size_t kov_log_format_append(char* out, size_t size, size_t used, const char* format, va_list args) {
    if (used >= size)
        used = size - 1;
    va_list fallback;
    va_copy(fallback, args);
    va_list own;
    va_copy(own, args);
    Sink sink(out + used, size - 1 - used);
    bool done = format_by_hand(sink, format, own);
    va_end(own);
    size_t length;
    if (done) {
        length = used + sink.length();
        out[length] = '\0';
        if (sink.wrote_nul())
            length = used + strlen(out + used);
    } else {
        if (vsnprintf(out + used, size - used, format, fallback) < 0)
            out[used] = '\0';
        out[size - 1] = '\0';
        length = used + strlen(out + used);
    }
    va_end(fallback);
    return length;
}
