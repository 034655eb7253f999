#pragma once
// The app's zip writer: a new archive holding the given files, each under its
// bare file name with the given local time stamp, deflated. Exported by name
// from the velmora program (QvZipFile) and called by the main page to pack
// the plug-in's logs.
#include <cstdint>
#include <functional>
#include <string>

// A file's local time stamp: the 16-byte calendar record the caller fills.
// The day of the week and the milliseconds are not stored in an archive.
struct QvZipTime {
    uint16_t year;  // e.g. 2024
    uint16_t month;  // 1-12
    uint16_t day_of_week;
    uint16_t day;  // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};
static_assert(sizeof(QvZipTime) == 16, "a time stamp is 16 bytes");

enum : int {
    kQvZipOk = 0,
    kQvZipFailed = -1,         // the archive or a file could not be created, opened, read or written
    kQvZipBadArguments = -102, // no archive path, no arrays, or a count below 1
    kQvZipNoMemory = -104,     // the copy buffer could not be allocated
};
// Any other negative result is the archive library's error from closing the
// entry or the archive.

// The threshold from which an entry carries ZIP64 extensions.
inline constexpr long long kQvZipLargeFileBytes = 4294967295LL;

// Writes the archive (an existing regular file is replaced; a symbolic or a
// second hard link in its place is refused) with mode 0600. On any failure
// the archive is removed again. Messages go to standard output.
extern "C" int QvZipFile(const char* archive_path, const char* const* file_paths, const QvZipTime* times,
                         int count);

// The writer behind QvZipFile, its messages (each a line with its newline)
// handed to `message` instead.
using QvZipMessageSink = std::function<void(const std::string&)>;
int qv_zip_write(const char* archive_path, const char* const* file_paths, const QvZipTime* times, int count,
                 const QvZipMessageSink& message);

// The MS-DOS date (high 16 bits) and time (low 16 bits) of a time stamp,
// seconds halved. The form holds 1980 to 2107: an earlier stamp is stored as
// 1980-01-01 00:00:00, a later one as 2107-12-31 23:59:58.
uint32_t qv_zip_dos_date_time(const QvZipTime& time);

// The name an entry gets: the path after its last '/' or '\'.
std::string qv_zip_entry_name(const std::string& path);
