#pragma once
// What the layer says about the operating system: the device family and the
// layer's own version, a 64-bit number whose four 16-bit fields (most
// significant first) read e.g. 1.0.15063.0. A build field of 15063 or higher
// says that the layer offers every VPN channel call the tunnels use.
#include <cstdint>
#include <string>

namespace kovplatform {

inline constexpr uint16_t kLayerVersionMajor = 1;
inline constexpr uint16_t kLayerVersionMinor = 0;
inline constexpr uint16_t kLayerVersionBuild = 15063;
inline constexpr uint16_t kLayerVersionRevision = 0;

// "Linux".
std::string device_family();

// The version as one number.
uint64_t device_family_version();

// The same number as decimal text, the form callers parse.
std::string device_family_version_text();

}  // namespace kovplatform
