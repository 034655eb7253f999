#pragma once
// How long a gateway probe waits for an answer when the portal names no
// cutoff (the configuration supplies the same value then).
#include <cstdint>

inline constexpr uint32_t kDefaultCutoffSeconds = 10;
