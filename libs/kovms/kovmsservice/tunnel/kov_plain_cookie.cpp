/*
 * Clears the cookie's whole buffer, on request and at destruction.
 */
#include "tunnel/kov_plain_cookie.h"

#include <cstring>

#include "kov_util.h"

KovPlainCookie::~KovPlainCookie() {
    Wipe();
}

void KovPlainCookie::Wipe() {
    kov_wipe_bytes(text, sizeof text);
    std::memset(text, 0, sizeof text);
}
