/*
 * Turns the platform's 64-bit version number, delivered as decimal text, into a dotted four-part
 * text prefixed with the device family, and stores it in the process-wide buffer.
 */
#include "kov_os_version.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kov_process_texts.h"
#include "kov_util.h"
#include "kovplatform/os_version.h"

void kov_format_os_version(const char* family, const char* version_number, char* out,
                           size_t out_size) {
    // Text without a leading number, or null, parses as 0 and prints 0.0.0.0. For example
    // 281475963879424 is (1 << 48) + (15063 << 16) and prints 1.0.15063.0.
    auto version = static_cast<uint64_t>(std::strtoll(version_number ? version_number : "", nullptr, 10));
    char fields[64];
    kov_snprintf(fields, sizeof fields, "%u.%u.%u.%u", static_cast<unsigned>((version >> 48) & 0xFFFF),
                 static_cast<unsigned>((version >> 32) & 0xFFFF),
                 static_cast<unsigned>((version >> 16) & 0xFFFF), static_cast<unsigned>(version & 0xFFFF));
    std::string text = std::string(family ? family : "") + "-" + fields;
    kov_strlcpy(out, text.c_str(), out_size);
}

void kov_init_os_version() {
    kov_format_os_version(kovplatform::device_family().c_str(),
                          kovplatform::device_family_version_text().c_str(), kov_os_version,
                          sizeof kov_os_version);
}
