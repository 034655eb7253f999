// Feeds arbitrary bytes to the profile parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kovplatform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovplatform::ProfileResult result =
        kovplatform::parse_profile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!result.configuration && result.error.empty())
        __builtin_trap();  // a refusal always says why
    return 0;
}
