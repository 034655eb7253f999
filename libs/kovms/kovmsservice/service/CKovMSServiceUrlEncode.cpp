// The service's URL encoding (kov_url_encoded) into a fixed buffer.
#include <cstring>

#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kov_util.h"

// ---- URL encoding --------------------------------------------------------------

bool CKovMSService::UrlEncode(const char* text, char* buffer, size_t size) {
    if (!text || !buffer || size == 0) {
        KOV_ERROR("CKovMSService::UrlEncoding(): incorrect parameter\n");
        return false;
    }
    // The text may be a secret: its encoding goes wiped.
    KovSecretText encoded(kov_url_encoded(text));
    const size_t length = encoded.text.size();
    if (length >= size) {
        // A cut encoding could end inside an escape; refuse it. The text may
        // be a password: it is not shown.
        KOV_ERROR("CKovMSService::UrlEncoding(): failed to url encode %s\n", "******");
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, encoded.text.c_str(), length + 1);
    return true;
}
