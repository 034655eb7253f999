#pragma once
// Holds the narrow (UTF-8) copy of one UTF-16 text for as long as the object
// lives. Short texts live in an inline buffer, longer ones on the heap. The
// copy is always terminated; an unpaired surrogate becomes U+FFFD and a null
// text gives an empty one.
#include <cstddef>
#include <memory>

class CWideToAnsi {
public:
    static constexpr unsigned kCodePageAnsi = 0;  // the only code page callers pass

    explicit CWideToAnsi(const char16_t* wide_text, unsigned code_page = kCodePageAnsi);
    CWideToAnsi(const CWideToAnsi&) = delete;
    CWideToAnsi& operator=(const CWideToAnsi&) = delete;

    const char* c_str() const { return m_psz; }
    operator const char*() const { return m_psz; }  // NOLINT: used where a text is expected
    size_t length() const { return m_length; }

private:
    static constexpr size_t kInlineSize = 128;
    char m_szBuffer[kInlineSize];
    std::unique_ptr<char[]> m_heap;
    char* m_psz = m_szBuffer;
    size_t m_length = 0;
};
