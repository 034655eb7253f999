#pragma once
// The settings container that holds the tunnel's own settings.
inline constexpr char kSettingsContainer[] = "KovQvS";
