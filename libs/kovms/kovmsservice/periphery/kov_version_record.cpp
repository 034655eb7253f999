/*
 * Turns a version text into four numbers and compares two such records number by number. A
 * separator or the end of the text stores the number gathered so far, so "5.2-10" becomes 5, 2,
 * 10, 0.
 */
#include "kov_version_record.h"

#include <cctype>
#include <cstddef>

KovVersionRecord kov_parse_version(const char* text) {
    KovVersionRecord record;
    if (!text || !std::isdigit(static_cast<unsigned char>(text[0])))
        return record;
    std::size_t part = 0;
    uint64_t value = 0;
    for (const char* p = text;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isdigit(c)) {
            value = value * 10 + (c - '0');
            // Checking after each digit keeps the 64-bit value from wrapping, however long the
            // number is.
            if (value > UINT32_MAX)
                return KovVersionRecord{};
            continue;
        }
        const bool end = c == '\0';
        if ((!end && c != '.' && c != '-') || part >= record.numbers.size() ||
            (!end && !std::isdigit(static_cast<unsigned char>(p[1]))))
            return KovVersionRecord{};
        record.numbers[part++] = static_cast<uint32_t>(value);
        value = 0;
        if (end)
            break;
    }
    record.valid = true;
    return record;
}

// The valid flag is not looked at: an invalid record compares as 0.0.0-0.
int kov_compare_versions(const KovVersionRecord& a, const KovVersionRecord& b) {
    for (std::size_t i = 0; i < a.numbers.size(); ++i)
        if (a.numbers[i] != b.numbers[i])
            return a.numbers[i] < b.numbers[i] ? -1 : 1;
    return 0;
}
