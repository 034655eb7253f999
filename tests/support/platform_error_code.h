#pragma once
// The error code a platform call throws, for tests that expect a refusal.
#include <cstdint>
#include <functional>

#include "kovplatform/platform_error.h"

namespace kovtest {

// The code of the PlatformError the action throws; 0 when it throws none.
inline uint32_t platform_error_code(const std::function<void()>& action) {
    try {
        action();
    } catch (const kovplatform::PlatformError& error) {
        return error.code();
    }
    return 0;
}

}  // namespace kovtest
