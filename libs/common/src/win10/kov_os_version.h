#pragma once
// The process-wide OS version text kov_os_version (kov_process_texts.h):
// the device family, a hyphen and the four 16-bit fields of the device
// family's version number, e.g. "Linux-1.0.15063.0".
#include <cstddef>

// Fills kov_os_version from the platform. Throws kovplatform::PlatformError
// when the platform cannot tell.
void kov_init_os_version();

// Formats family, "-" and the version text (a decimal 64-bit number) split
// into its four 16-bit fields, most significant first, into out (cut to
// out_size - 1 characters).
void kov_format_os_version(const char* family, const char* version_number, char* out,
                           size_t out_size);
