#pragma once
// Validity period of a certificate file.
#include <cstdint>

// Seconds the first certificate of the PEM file stays valid (at most
// INT32_MAX), or 0 when it is not valid yet, has expired or cannot be read.
// warn_seconds only chooses the log line.
int32_t kov_verify_cert_expiration(const char* path, int64_t warn_seconds);
