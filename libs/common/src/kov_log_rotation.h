#pragma once
// Paths of the diagnostic log and its rotation: "DiagOutputDir\KovQvS.log"
// under the local folder keeps about 5 MiB plus one older generation,
// "KovQvS.log.old" in the same folder.
#include <cstdint>
#include <string>

// A log file of at least this many bytes is rotated before it is opened.
inline constexpr uint64_t KOV_LOG_ROTATE_SIZE = 5242880;  // 5 MiB

// "<local folder>/DiagOutputDir", "<...>/KovQvS.log" and "<...>/KovQvS.log.old".
// They throw what the local folder's lookup throws (kovplatform::PlatformError)
// and std::bad_alloc.
std::string kov_log_folder_path();
std::string kov_log_file_path();
std::string kov_log_old_file_path();

// Renames a "KovQvS.log" of at least KOV_LOG_ROTATE_SIZE bytes to
// "KovQvS.log.old", replacing an older one. Runs under the log lock, so it
// never races an open of the log file. Every failure (no file yet, no local
// folder, a refused rename) is silent: nothing is logged, since the logger
// itself calls this before each open. Result always 0.
int kov_log_rotate_file();
