/*
 * Wraps CTranslate for single passwords and checks the arguments before each call. Both directions
 * use *out_length as an in-out value: the room goes in, the produced length comes out, and a
 * failed call leaves it as it was. Neither direction wipes the plain text; that is left to the
 * caller through kov_clean_password.
 */
#include "kov_password.h"

#include "kov_util.h"

#include <climits>
#include <cstring>

#include "CTranslate.h"
#include "kov_log.h"

int kov_set_password(const char* password, unsigned char* out, uint32_t* out_length) {
    if (!password || !out || !out_length) {
        KOV_ERROR("Invalid parameter for kov_set_password.\n");
        return 0;
    }
    uint32_t room = *out_length;
    memset(out, 0, room);
    size_t length = strlen(password);
    // CTranslate counts in int, so a larger room is capped rather than turning negative.
    int cipher_length = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    CTranslate translate;
    // The NUL is enciphered too, so a 7-character password passes 8 bytes; the bound on length
    // keeps that + 1 from overflowing.
    if (length > INT_MAX - 64 || cipher_length == 0 ||
        translate.enc_safe(reinterpret_cast<const unsigned char*>(password), static_cast<int>(length) + 1, out,
                           &cipher_length) != 0) {
        KOV_ERROR("kov_set_password: Failed to encrypt passphrase\n");
        return 0;
    }
    *out_length = static_cast<uint32_t>(cipher_length);
    return 1;
}

int kov_get_password(const unsigned char* cipher, uint32_t cipher_length, char* out, uint32_t* out_length) {
    if (!cipher || !out || !out_length) {
        KOV_ERROR("Invalid parameter for kov_get_password.\n");
        return 0;
    }
    int plain_length = *out_length > INT_MAX ? INT_MAX : static_cast<int>(*out_length);
    CTranslate translate;
    if (cipher_length > INT_MAX - 64 || plain_length == 0 ||
        translate.dec_safe(cipher, static_cast<int>(cipher_length), reinterpret_cast<unsigned char*>(out),
                           &plain_length) != 0) {
        KOV_INFO("kov_get_password failed.\n");
        return 0;
    }
    *out_length = static_cast<uint32_t>(plain_length);
    return 1;
}

void kov_clean_password(void* buffer, size_t length) {
    if (!buffer) {
        KOV_ERROR("Invalid parameter for kov_clean_password\n");
        return;
    }
    kov_wipe_bytes(buffer, length);
}
