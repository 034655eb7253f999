#pragma once
// A client certificate's SHA-1 thumbprint as the platform store names it.
#include <string>

#include "CKovClientCert.h"
#include "kov_util.h"

// 40 lowercase hex digits, or "" when the certificate has no thumbprint.
inline std::string kov_client_cert_thumbprint(const CKovClientCert* cert) {
    std::string out;
    for (uint32_t i = 0; cert && i < cert->m_thumbprintLen && i < sizeof cert->m_thumbprint; ++i) {
        char part[3];
        kov_snprintf(part, sizeof part, "%02x", cert->m_thumbprint[i]);
        out += part;
    }
    return out;
}
