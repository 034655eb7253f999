#pragma once
// The user name the service runs under in the pre-logon session (before any
// user signs in); no real user may carry it.
inline constexpr char kPrelogonUser[] = "pre-logon";
