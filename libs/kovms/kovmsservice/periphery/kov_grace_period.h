#pragma once
// The longest RDP grace period the settings may give (seconds); the
// grace-period monitor uses it for a value out of range.
inline constexpr int KOV_GRACE_PERIOD_MAX = 600;
