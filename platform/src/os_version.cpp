/*
 * Reports the platform as Linux and packs the layer's four version parts into one 64-bit number,
 * 16 bits apart, also given as decimal text.
 */
#include "kovplatform/os_version.h"

namespace kovplatform {

std::string device_family() {
    return "Linux";
}

uint64_t device_family_version() {
    return (uint64_t{kLayerVersionMajor} << 48) | (uint64_t{kLayerVersionMinor} << 32) |
           (uint64_t{kLayerVersionBuild} << 16) | uint64_t{kLayerVersionRevision};
}

std::string device_family_version_text() {
    return std::to_string(device_family_version());
}

}  // namespace kovplatform
