// The service's URL encoder for texts that go into request bodies.
#include <cstring>

#include "CKovMSService.h"
#include "kov_log.h"
#include "kov_util.h"

// ---- URL encoding --------------------------------------------------------------

bool CKovMSService::UrlEncode(const char* text, char* buffer, size_t size) {
    if (!text || !buffer || size == 0) {
        KOV_ERROR("CKovMSService::UrlEncoding(): incorrect parameter\n");
        return false;
    }
    char* encoded = nullptr;
    if (kov_util_normalize_url(text, &encoded) != 0 || !encoded) {
        // The text may be a secret: name only its size.
        KOV_ERROR("CKovMSService::UrlEncoding(): failed to url encode a text of %zu bytes\n",
                  std::strlen(text));
        return false;
    }
    size_t length = std::strlen(encoded);
    bool fits = length < size;
    if (fits) {
        std::memcpy(buffer, encoded, length + 1);
    } else {
        // A cut encoding could end inside an escape; refuse it.
        KOV_ERROR("CKovMSService::UrlEncoding(): encoded text needs %zu bytes, buffer has %zu\n",
                  length + 1, size);
        buffer[0] = '\0';
    }
    // The text may be a secret: its encoding goes wiped.
    kov_wipe_string(encoded);
    delete[] encoded;
    return fits;
}
