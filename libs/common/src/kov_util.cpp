/*
 * Helpers for C strings, text encodings and files, which keep no state between calls. Results come
 * from two kinds of allocation: kov_strdup, kov_str2val and kov_util_normalize_url hand out new[]
 * arrays, while kov_util_set_string uses kov_calloc and kov_free with the caller's statistics.
 * Both XML escapers take their entities from xml_entity, and both URL encoders run
 * url_encode_into. The file functions hold streams in File, so early returns close them, and check
 * the close of a written stream through close_checked.
 */
#include "kov_util.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <fcntl.h>
#include <unistd.h>

#include "kov_log.h"
#include "kovplatform/private_files.h"
#include "kovplatform/state_dir.h"
#include "kov_os_types.h"
#include "kovplatform/ascii_text.h"

// Returns the full source length, so a result of size or more means the copy was cut: "hello" into
// 4 bytes leaves "hel" and returns 5. With size 0 nothing is written; with a null argument the
// destination stays untouched.
size_t kov_strlcpy(char* destination, const char* source, size_t size) {
    if (!destination || !source)
        return 0;
    size_t length = strlen(source);
    if (size) {
        size_t n = length < size - 1 ? length : size - 1;
        memcpy(destination, source, n);
        destination[n] = '\0';
    }
    return length;
}

size_t kov_strlcat(char* destination, const char* source, size_t size) {
    if (!destination || !source)
        return 0;
    size_t used = strnlen(destination, size);
    size_t length = strlen(source);
    // No NUL within size bytes: nothing can be appended, and the result is at least size, which
    // tells the caller so. Past this point used is below size, so the subtraction for room cannot
    // wrap.
    if (used == size)
        return size + length;
    size_t room = size - used - 1;
    size_t n = length < room ? length : room;
    memcpy(destination + used, source, n);
    destination[used + n] = '\0';
    return used + length;
}

int kov_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf accepts a null buffer only with size 0; it then just counts the characters.
    int needed = vsnprintf(buffer, buffer ? size : 0, format, args);
    va_end(args);
    if (!buffer || needed < 0)
        return needed < 0 ? -1 : needed;
    // needed leaves out the NUL, so equality is already too long: four characters into 4 bytes
    // return -1, with the first three and a NUL in the buffer.
    if (static_cast<size_t>(needed) >= size)
        return -1;
    return needed;
}

char* kov_strdup(const char* text) {
    if (!text)
        return nullptr;
    size_t size = strlen(text) + 1;
    // The caller releases the copy with delete[].
    char* copy = new (std::nothrow) char[size];
    if (!copy) {
        KOV_ERROR("new(%u) failed\n", static_cast<unsigned>(size));
        return nullptr;
    }
    memcpy(copy, text, size);
    return copy;
}

int kov_util_set_string(kov_mem_stats* stats, char** target, const char* text, int max_size) {
    // max_size counts the NUL: 5 admits "abcd" but not "abcde". A text that is too long leaves the
    // old value in place.
    if (text && static_cast<long long>(strlen(text)) + 1 > max_size) {
        KOV_ERROR("Error: Name '%s' exceeds max. length(%d) allowed\n", text, max_size);
        return -1;
    }
    // The old value goes before the new one is copied, so text must not point into it. Its size is
    // worked out from strlen, so the value must still have the length it was allocated for. If the
    // allocation below fails, *target stays null.
    if (*target) {
        kov_free(stats, *target, strlen(*target) + 1);
        *target = nullptr;
    }
    if (!text)
        return 0;
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(kov_calloc(stats, 1, size));
    if (!copy) {
        KOV_ERROR("Error: kov_alloc(%d) failed\n", static_cast<int>(size));
        return -1;
    }
    memcpy(copy, text, size);
    *target = copy;
    return 0;
}

char* kov_util_str_tolower(char* text) {
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which bytes above 127 can be in a signed char.
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

const char* kov_util_stristr(const char* text, const char* pattern) {
    if (!text || !pattern)
        return nullptr;
    size_t text_length = strlen(text);
    size_t pattern_length = strlen(pattern);
    if (pattern_length > text_length)
        return nullptr;
    // An empty pattern matches at once and returns text itself. The result points into text, so it
    // lives no longer than text does.
    for (size_t i = 0; i + pattern_length <= text_length; ++i) {
        size_t j = 0;
        while (j < pattern_length &&
               tolower(static_cast<unsigned char>(text[i + j])) ==
                   tolower(static_cast<unsigned char>(pattern[j])))
            ++j;
        if (j == pattern_length)
            return text + i;
    }
    return nullptr;
}

namespace {
using kovplatform::hex_digit;
}  // namespace

unsigned char* kov_str2val(const char* hex, int* out_count) {
    if (out_count)
        *out_count = 0;
    if (!hex)
        return nullptr;
    // The first pass counts digits and rejects any character that is neither a hex digit nor white
    // space, so the second pass can skip whatever is not a digit.
    size_t digits = 0;
    for (const char* p = hex; *p; ++p) {
        if (hex_digit(*p) >= 0)
            ++digits;
        else if (!isspace(static_cast<unsigned char>(*p)))
            return nullptr;
    }
    if (digits == 0 || digits % 2)
        return nullptr;
    unsigned char* out = new (std::nothrow) unsigned char[digits / 2];
    if (!out)
        return nullptr;
    size_t n = 0;
    // high holds the first half of a pair, or -1 when none is waiting. White space may stand
    // anywhere, even inside a pair: "0a 1 F" gives the two bytes 0x0a and 0x1f.
    int high = -1;
    for (const char* p = hex; *p; ++p) {
        int v = hex_digit(*p);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out[n++] = static_cast<unsigned char>(high << 4 | v);
            high = -1;
        }
    }
    if (out_count)
        *out_count = static_cast<int>(n);
    return out;
}

namespace {
const char* xml_entity(char c) {
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}
}  // namespace

// out has no size check: it must hold up to 6 * strlen(text) + 1 bytes, since a double quote grows
// to six characters. A null text gives "".
char* kov_util_xml_escape(const char* text, char* out) {
    char* w = out;
    for (const char* p = text; p && *p; ++p) {
        if (const char* entity = xml_entity(*p)) {
            size_t n = strlen(entity);
            memcpy(w, entity, n);
            w += n;
        } else {
            *w++ = *p;
        }
    }
    *w = '\0';
    return out;
}

std::string kov_util_xml_escape(const char* text) {
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        if (const char* entity = xml_entity(*p))
            out += entity;
        else
            out += *p;
    }
    return out;
}

namespace {
// Form encoding: letters, digits and ".-_~" stay, a blank becomes '+', any
// other byte "%xx" in lower-case hex. out holds 3 * strlen(text) + 1 bytes;
// the length written, without the closing NUL.
size_t url_encode_into(const char* text, char* out) {
    static const char hex[] = "0123456789abcdef";
    char* w = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // The loop ends at the NUL, so strchr is not asked for '\0', which it would find at the
        // end of its list. "a b/" becomes "a+b%2f".
        if (isalnum(*p) || strchr(".-_~", *p)) {
            *w++ = static_cast<char>(*p);
        } else if (*p == ' ') {
            *w++ = '+';
        } else {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 15];
        }
    }
    *w = '\0';
    return static_cast<size_t>(w - out);
}
}  // namespace

int kov_util_normalize_url(const char* text, char** out) {
    if (!text || !out)
        return -1;
    // Covers the worst case, in which every byte becomes three, plus the NUL. On success the
    // caller owns the new[] array; on failure *out is not set.
    size_t size = 3 * (strlen(text) + 1);
    char* buffer = new (std::nothrow) char[size];
    if (!buffer) {
        KOV_ERROR("allocate(%u) failed\n", static_cast<unsigned>(size));
        return -1;
    }
    url_encode_into(text, buffer);
    *out = buffer;
    return 0;
}

std::string kov_url_encoded(const char* text) {
    if (!text)
        return std::string();
    // When every byte expands, the text fills the string exactly and the closing NUL lands on the
    // string's own terminator: "//" gives the six characters "%2f%2f".
    std::string out(3 * strlen(text), '\0');
    // Shrinking keeps the buffer: the encoding is never copied.
    out.resize(url_encode_into(text, out.data()));
    return out;
}

int kov_util_is_urlencoded(const char* bytes, size_t length) {
    // '\0' is accepted, so length may include a closing NUL. A length of 0 gives 1.
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '&' || c == '%' || c == '=' || c == '\0';
        if (!ok)
            return 0;
    }
    return 1;
}

void kov_wipe_string(char* text) {
    if (text)
        kov_wipe_bytes(text, strlen(text));
}

namespace {
// Ignores the result of fclose, which suits streams that were read or whose writing has already
// failed.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f)
            fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool write_all(FILE* f, const void* bytes, uint32_t length) {
    // With length 0 fwrite is not called, so bytes may then be null.
    size_t written = length ? fwrite(bytes, 1, length, f) : 0;
    if (written != length) {
        KOV_ERROR("fwrite(%u bytes) failed: %u bytes written\n", length, static_cast<unsigned>(written));
        return false;
    }
    return true;
}

// Closes the file and reports whether the close (and the flush) worked.
bool close_checked(File& file) {
    // release comes first so that FileCloser does not close the stream again. The result matters
    // because buffered bytes may reach the disk only in fclose, where a full disk then shows. file
    // must not be empty.
    FILE* f = file.release();
    return fclose(f) == 0;
}
}  // namespace

int kov_util_buf_to_file(const char* path, const void* bytes, uint32_t length, const char* mode) {
    std::string target = kovplatform::native_path(path ? path : "");
    if (mode && mode[0] == 'w') {  // replaced as a whole: a private temporary file, then rename
        if (!kovplatform::replace_private_file(
                target, std::string_view(static_cast<const char*>(bytes), bytes ? length : 0))) {
            KOV_ERROR("Failed to create file '%s'\n", target.c_str());
            return -1;
        }
        return 0;
    }
    // A mode starting with 'w' was dealt with above, so past this check mode is null or starts
    // with 'a'. Null writes the file in place, without the temporary file and rename.
    if (mode && mode[0] != 'a') {
        KOV_ERROR("Failed to create file '%s': mode %s is not a writing or appending one\n", target.c_str(), mode);
        return -1;
    }
    File file(kovplatform::fopen_private(target, mode ? "ab" : "wb"));
    if (!file) {
        KOV_ERROR("Failed to create file '%s'\n", target.c_str());
        return -1;
    }
    bool ok = write_all(file.get(), bytes, length);
    // The stream is closed even after a failed write, and either failure makes the result -1.
    if (!close_checked(file)) {
        KOV_ERROR("Failed to write file '%s'\n", target.c_str());
        ok = false;
    }
    return ok ? 0 : -1;
}

int kov_util_copy_file(const char* source, const char* destination, const KovFileCopyTexts* texts) {
    static constexpr KovFileCopyTexts kOwnTexts = {"Failed to open file '%s'\n", "Failed to create file '%s'\n"};
    if (!texts)
        texts = &kOwnTexts;
    std::string from = kovplatform::native_path(source ? source : "");
    std::string to = kovplatform::native_path(destination ? destination : "");
    // The source is opened first, so a missing source does not create or empty the destination.
    File in(fopen(from.c_str(), "rb"));
    if (!in) {
        // The caller's texts serve as format strings, so each must take exactly one string
        // argument, the path.
        KOV_ERROR(texts->sourceNotOpened, from.c_str());
        return -1;
    }
    File out(kovplatform::fopen_private(to, "wb"));
    if (!out) {
        KOV_ERROR(texts->destinationNotCreated, to.c_str());
        return -1;
    }
    char chunk[8192];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, in.get());
        if (n && !write_all(out.get(), chunk, static_cast<uint32_t>(n)))
            return -1;
        // A short read means the end or an error, and ferror tells which. 20000 bytes arrive as
        // 8192, 8192 and 3616; a file of exactly 8192 needs a second read that returns 0. After an
        // error the destination keeps what was copied so far.
        if (n < sizeof chunk) {
            if (ferror(in.get())) {
                KOV_ERROR("Failed to read file '%s'\n", from.c_str());
                return -1;
            }
            break;
        }
    }
    if (!close_checked(out)) {
        KOV_ERROR("Failed to write file '%s'\n", to.c_str());
        return -1;
    }
    return 0;
}

// The names are string literals and must not be freed. Numbers without a case, such as 11 and 13,
// give "Unknown OS".
const char* kov_util_os_type_name(int code) {
    switch (code) {
    case 1: return "Windows 2000";
    case 2: return "Windows XP";
    case 3: return "Windows XP 64bit";
    case 4: return "Windows 2003 Server";
    case 5: return "Windows 2003 Server SP2";
    case 6: return "Windows Vista";
    case 7: return "Windows 2008";
    case 8: return "Windows 2008 Server SP2";
    case 9: return "Windows 7";
    case 10: return "Windows Server 2012";
    case 12: return "Windows 8";
    case 14: return "Windows 10";
    case KOV_OS_TYPE_UWP: return "Windows UWP";
    case KOV_OS_TYPE_MAC: return "Mac OS X";
    case KOV_OS_TYPE_IOS: return "Apple iOS";
    case KOV_OS_TYPE_ANDROID: return "Google Android";
    case KOV_OS_TYPE_CHROME: return "Google";
    case KOV_OS_TYPE_LINUX: return "Linux";
    default: return "Unknown OS";
    }
}
