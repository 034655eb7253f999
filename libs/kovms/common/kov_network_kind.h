#pragma once
// Network kinds: where discovery found the device.
enum : int {
    KOV_NETWORK_EXTERNAL = 0,
    KOV_NETWORK_INTERNAL = 1,
    KOV_NETWORK_UNKNOWN = 2,
};

inline const char* kov_network_kind_text(int kind) {
    return kind == KOV_NETWORK_EXTERNAL ? "external" : kind == KOV_NETWORK_INTERNAL ? "internal" : "unknown";
}
