/*
 * Implements a string that owns a NUL-terminated heap buffer and tracks its length and capacity.
 * Emptied and moved-from strings have a null buffer, so code either goes through GetBuffer, which
 * substitutes a shared empty text, or checks the length or pointer first. Appending grows the
 * buffer through CheckLen, while replacing and trimming build a new buffer and hand it to Adopt.
 * Constructors, slicing and trimming throw when memory runs out, whereas a failed growth is logged
 * and leaves the text as it was.
 */
#include "CString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kov_log.h"
#include "kov_util.h"

namespace {
const char* const kAllocationError = "allocation error";
char g_empty_text[1] = {0};

// Throws a const char*, not std::bad_alloc, so a handler has to catch that type.
char* allocate_or_throw(size_t size) {
    char* p = new (std::nothrow) char[size];
    if (!p)
        throw kAllocationError;
    return p;
}

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\n'; }
}  // namespace

CString::CString() {
    m_pBuf = allocate_or_throw(1);
    m_pBuf[0] = '\0';
    m_nCapacity = 1;
}

CString::CString(const char* text) {
    size_t length = text ? strlen(text) : 0;
    m_pBuf = allocate_or_throw(length + 1);
    if (length)
        memcpy(m_pBuf, text, length);
    m_pBuf[length] = '\0';
    m_nLen = static_cast<int>(length);
    m_nCapacity = m_nLen + 1;
}

// Copies through the NUL-terminated text, so anything after an embedded NUL is not carried over.
// Copying an emptied string yields one with its own one-byte buffer.
CString::CString(const CString& other) : CString(other.GetBuffer()) {}

CString::CString(CString&& other) noexcept
    : m_pBuf(other.m_pBuf), m_nLen(other.m_nLen), m_nCapacity(other.m_nCapacity) {
    // The source must give up the pointer, or both destructors would free the same buffer.
    other.m_pBuf = nullptr;
    other.m_nLen = other.m_nCapacity = 0;
}

CString::~CString() { Empty(); }

void CString::Empty() {
    delete[] m_pBuf;
    m_pBuf = nullptr;
    m_nLen = 0;
    m_nCapacity = 0;
}

// The pointer holds only until the next call that replaces or frees the buffer.
char* CString::GetBuffer() const {
    if (!m_pBuf) {
        // Written only when a caller wrote into it: every empty string of
        // every thread shares it, and a store of the same zero from two
        // threads at once is still a race.
        if (g_empty_text[0] != '\0')
            g_empty_text[0] = '\0';
        return g_empty_text;
    }
    return m_pBuf;
}

// Makes room for n characters plus the NUL without changing the length. Capacity counts the NUL,
// so a capacity of 6 accepts n = 5, while n = 6 allocates 7 bytes. The old buffer is freed only
// after the copy, so a failure loses nothing.
int CString::CheckLen(int n) {
    if (n < m_nCapacity)
        return 0;
    size_t size = static_cast<size_t>(n) + 1;
    char* buffer = new (std::nothrow) char[size];
    if (!buffer) {
        KOV_ERROR("new char[%u] failed\n", static_cast<unsigned>(size));
        return -1;
    }
    if (m_pBuf)
        memcpy(buffer, m_pBuf, static_cast<size_t>(m_nLen) + 1);
    else
        buffer[0] = '\0';
    delete[] m_pBuf;
    m_pBuf = buffer;
    m_nCapacity = n + 1;
    return 0;
}

void CString::Append(const char* bytes, int count) {
    if (!bytes || count <= 0)
        return;
    // Added in 64 bits so the sum cannot overflow. 0x7fffffff itself is refused because CheckLen
    // stores n + 1 in an int.
    long long joint = static_cast<long long>(m_nLen) + count;
    if (joint >= 0x7fffffff) {
        KOV_ERROR("CheckLen(%u) failed\n", static_cast<unsigned>(joint));
        return;
    }
    // The text may live in our own buffer, which CheckLen replaces.
    bool own = m_pBuf && bytes >= m_pBuf && bytes < m_pBuf + m_nCapacity;
    std::string copy;
    if (own) {
        copy.assign(bytes, static_cast<size_t>(count));
        bytes = copy.data();
    }
    if (CheckLen(static_cast<int>(joint)) != 0) {
        KOV_ERROR("CheckLen(%u) failed\n", static_cast<unsigned>(joint));
        return;
    }
    memcpy(m_pBuf + m_nLen, bytes, static_cast<size_t>(count));
    m_nLen = static_cast<int>(joint);
    m_pBuf[m_nLen] = '\0';
}

void CString::Append(const char* text) {
    if (text)
        Append(text, static_cast<int>(strlen(text)));
}

CString& CString::operator+=(const char* text) {
    Append(text);
    return *this;
}

CString& CString::operator+=(const CString& other) {
    // Appending a string to itself works: the length is passed by value before the buffer grows,
    // and Append copies bytes that lie in its own buffer, so "ab" becomes "abab".
    Append(other.GetBuffer(), other.m_nLen);
    return *this;
}

CString& CString::operator=(const char* text) {
    // Text inside this buffer, such as a tail of the string itself, must be copied out before
    // Empty frees it.
    if (text && m_pBuf && text >= m_pBuf && text < m_pBuf + m_nCapacity) {
        std::string copy(text);
        Empty();
        Append(copy.c_str(), static_cast<int>(copy.size()));
        return *this;
    }
    Empty();
    Append(text);
    return *this;
}

CString& CString::operator=(const CString& other) {
    if (this != &other)
        *this = other.GetBuffer();
    return *this;
}

CString& CString::operator=(CString&& other) noexcept {
    if (this != &other) {
        Empty();
        m_pBuf = other.m_pBuf;
        m_nLen = other.m_nLen;
        m_nCapacity = other.m_nCapacity;
        other.m_pBuf = nullptr;
        other.m_nLen = other.m_nCapacity = 0;
    }
    return *this;
}

void CString::FormatV(const char* format, va_list args) {
    // The old text goes first, so no argument may point into this string. An empty result or a
    // formatting error leaves the string empty.
    Empty();
    va_list measure;
    // Measuring consumes a va_list, so it runs on a copy and args stays usable for the real
    // formatting.
    va_copy(measure, args);
    int needed = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0)
        return;
    char* temporary = new (std::nothrow) char[static_cast<size_t>(needed) + 1];
    if (!temporary)
        return;
    int written = vsnprintf(temporary, static_cast<size_t>(needed) + 1, format, args);
    if (written < 0)
        KOV_ERROR("vasprintf() failed\n");
    else
        Append(temporary, written < needed ? written : needed);
    delete[] temporary;
}

void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

// Length decides before content, so this is not alphabetical order: "b" against "aa" gives 1 - 2 =
// -1. Only a result of 0 says that the bytes match.
int CString::Compare(const char* bytes, int count) const {
    if (m_nLen != count)
        return m_nLen - count;
    if (count == 0)
        return 0;
    return memcmp(GetBuffer(), bytes, static_cast<size_t>(count));
}

int CString::Compare(const char* text) const {
    return Compare(text, static_cast<int>(strlen(text)));
}

int CString::CompareNoCase(const char* text) const {
    int length = static_cast<int>(strlen(text));
    if (m_nLen != length)
        return m_nLen - length;
    const char* mine = GetBuffer();
    for (int i = 0; i < length; ++i) {
        // toupper is undefined for negative values other than EOF, hence the cast for bytes above
        // 127.
        int a = toupper(static_cast<unsigned char>(mine[i]));
        int b = toupper(static_cast<unsigned char>(text[i]));
        if (a != b)
            return a - b;
    }
    return 0;
}

bool CString::operator==(const char* text) const {
    return text && Compare(text) == 0;
}

bool CString::operator==(const CString& other) const {
    // The zero-length test comes first because an empty string may have a null buffer, which must
    // not reach memcmp.
    return m_nLen == other.m_nLen && (m_nLen == 0 || std::memcmp(m_pBuf, other.m_pBuf, m_nLen) == 0);
}

int CString::Find(char c) const {
    for (int i = 0; i < m_nLen; ++i)
        if (m_pBuf[i] == c)
            return i;
    return -1;
}

CString CString::Left(int n) const {
    return Slice(0, n);
}

CString CString::Right(int n) const {
    // For "hello" and n = 2 the start is 3. An n above the length makes the start negative, but
    // Slice then returns the whole text without using it.
    return Slice(m_nLen - (n < 0 ? 0 : n), n);
}

// The caller must keep start + n within the text; only n is clamped here. When n covers the whole
// length, start is ignored.
CString CString::Slice(int start, int n) const {
    if (n < 0)
        n = 0;
    if (n >= m_nLen)
        return CString(*this);
    CString out;
    out.Adopt(allocate_or_throw(static_cast<size_t>(n) + 1), n);
    memcpy(out.m_pBuf, m_pBuf + start, static_cast<size_t>(n));
    out.m_pBuf[n] = '\0';
    return out;
}

// Takes ownership of a new[] buffer holding length characters and a NUL. The old buffer is freed
// here, so the caller must have finished copying from it.
void CString::Adopt(char* buffer, int length) {
    delete[] m_pBuf;
    m_pBuf = buffer;
    m_nLen = length;
    m_nCapacity = length + 1;
}

void CString::Replace(const char* pattern, const char* replacement) {
    if (!pattern || !replacement || !*pattern || !m_pBuf)
        return;
    size_t p = strlen(pattern);
    size_t r = strlen(replacement);
    size_t from = 0;
    while (const char* hit = strstr(m_pBuf + from, pattern)) {
        size_t at = static_cast<size_t>(hit - m_pBuf);
        size_t length = static_cast<size_t>(m_nLen) - p + r;
        char* buffer = new (std::nothrow) char[length + 1];
        // Replacements made so far stay in place when memory runs out.
        if (!buffer)
            return;
        memcpy(buffer, m_pBuf, at);
        memcpy(buffer + at, replacement, r);
        // The extra byte brings the terminating NUL along with the tail.
        memcpy(buffer + at + r, m_pBuf + at + p, static_cast<size_t>(m_nLen) - at - p + 1);
        Adopt(buffer, static_cast<int>(length));
        // Searching resumes after the inserted text, so a replacement containing the pattern
        // cannot loop: "a" to "aa" in "ba" gives "baa" and stops.
        from = at + r;
    }
}

// Trims this string itself and also returns a copy of the result. A text of only blanks is cut in
// place, with no new allocation.
CString CString::TrimRight() {
    int end = m_nLen;
    while (end > 0 && is_trim_char(m_pBuf[end - 1]))
        --end;
    if (end != m_nLen && m_pBuf) {
        if (end == 0) {
            m_pBuf[0] = '\0';
            m_nLen = 0;
        } else {
            char* buffer = allocate_or_throw(static_cast<size_t>(end) + 1);
            memcpy(buffer, m_pBuf, static_cast<size_t>(end));
            buffer[end] = '\0';
            Adopt(buffer, end);
        }
    }
    return CString(*this);
}

CString CString::TrimLeft() {
    int start = 0;
    while (start < m_nLen && is_trim_char(m_pBuf[start]))
        ++start;
    if (start != 0 && m_pBuf) {
        int length = m_nLen - start;
        if (length == 0) {
            m_pBuf[0] = '\0';
            m_nLen = 0;
        } else {
            char* buffer = allocate_or_throw(static_cast<size_t>(length) + 1);
            // For two spaces and "ab", start is 2 and length 2, so three bytes are copied, the NUL
            // included.
            memcpy(buffer, m_pBuf + start, static_cast<size_t>(length) + 1);
            Adopt(buffer, length);
        }
    }
    return CString(*this);
}

CString operator+(const CString& a, const CString& b) {
    CString out(a);
    out += b;
    return out;
}

void kov_wipe_text(CString& text) {
    // The wipe has to come before Empty, which frees the buffer and drops the only pointer to it.
    kov_wipe_bytes(text.GetBuffer(), static_cast<size_t>(text.GetLength()));
    text.Empty();
}
