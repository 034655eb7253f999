#pragma once
// A deciphered authentication cookie on the stack of the request that needs
// it; wiped when it goes out of scope.
#include <cstddef>

inline constexpr size_t KOV_GW_AUTH_COOKIE_SIZE = 128;

struct KovPlainCookie {
    char text[KOV_GW_AUTH_COOKIE_SIZE] = {};
    KovPlainCookie() = default;
    ~KovPlainCookie();
    KovPlainCookie(const KovPlainCookie&) = delete;
    KovPlainCookie& operator=(const KovPlainCookie&) = delete;
    void Wipe();
};
