#pragma once
// Process-wide identity texts, filled once at agent start before any worker
// thread runs, then only read. Each holds at most 259 characters and a NUL.

inline constexpr int KOV_PROCESS_TEXT_SIZE = 260;

extern char kov_os_version[KOV_PROCESS_TEXT_SIZE];   // "Linux-1.0.15063.0" style
extern char kov_host_name[KOV_PROCESS_TEXT_SIZE];    // gethostname
extern char kov_app_version[KOV_PROCESS_TEXT_SIZE];  // the "QvVersion" resource
