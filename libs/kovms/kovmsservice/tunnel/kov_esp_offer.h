// The ESP algorithms the client offers the gateway in its configuration
// request. The gateway's choice is keyed only when it is one of these.
#pragma once

#include <cstring>

struct KovEspEncOffer {
    const char* gateway;  // the name in the request and the answer
    const char* ours;     // the ESP engine's name
};

// In the request's order of preference.
inline constexpr KovEspEncOffer kKovEspEncOffer[] = {
    {"aes-256-gcm", "aes256gcm16"}, {"aes-128-gcm", "aes128gcm16"}, {"aes-128-cbc", "aes128"}};
inline constexpr const char kKovEspHmacOffer[] = "sha1";

// The engine's name of an offered encryption algorithm, or null.
inline const char* kov_esp_offered_enc(const char* gatewayName) {
    for (const KovEspEncOffer& offer : kKovEspEncOffer)
        if (gatewayName && std::strcmp(gatewayName, offer.gateway) == 0)
            return offer.ours;
    return nullptr;
}
