#pragma once
// The system's own byte string: a heap buffer holding a NUL-terminated text,
// always exactly length + 1 bytes. Operations that create a string throw
// "allocation error" (a const char*) when they cannot allocate; appending,
// assigning and formatting log the failure and leave the text unchanged.
#include <cstdarg>

class CString {
public:
    CString();
    CString(const char* text);  // NOLINT: implicit like the text it holds
    CString(const CString& other);
    CString(CString&& other) noexcept;
    ~CString();

    void Empty();
    int CheckLen(int n);
    void Append(const char* text);
    void Append(const char* bytes, int count);

    CString& operator+=(const char* text);
    CString& operator+=(const CString& other);
    CString& operator=(const char* text);
    CString& operator=(const CString& other);
    CString& operator=(CString&& other) noexcept;

    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args);

    int Compare(const char* bytes, int count) const;
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }
    // The same bytes (a NUL inside counts).
    bool operator==(const CString& other) const;

    int GetLength() const { return m_nLen; }
    bool IsEmpty() const { return m_nLen == 0; }
    int GetCapacity() const { return m_nCapacity; }
    // Never null: a string without a buffer reads as the empty text.
    char* GetBuffer() const;
    const char* c_str() const { return GetBuffer(); }

    int Find(char c) const;
    CString Left(int n) const;
    CString Right(int n) const;
    void Replace(const char* pattern, const char* replacement);
    CString TrimRight();
    CString TrimLeft();

private:
    void Adopt(char* buffer, int length);
    // A new string of n bytes from start (the whole text when n >= length).
    CString Slice(int start, int n) const;

    char* m_pBuf = nullptr;
    int m_nLen = 0;
    int m_nCapacity = 0;
};

CString operator+(const CString& a, const CString& b);

// Wipes the text a string holds (it may be a secret) and empties it; the
// same wipe as kov_wipe_text of a std::string.
void kov_wipe_text(CString& text);
