#pragma once
// The words a reply to the app gives for a flag.
inline const char* yes_no(bool flag) { return flag ? "yes" : "no"; }
