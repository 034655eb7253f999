#pragma once
// Files the client writes: created with mode 0600, opened without following
// a symbolic link, never through a second (hard) link, whatever the umask.
#include <cstdio>
#include <string>
#include <string_view>

namespace kovplatform {

// Opens the file for writing (O_WRONLY plus extra_flags, such as O_APPEND or
// O_TRUNC), creating it with mode 0600. An existing file must be a regular
// file with one link; it is set to 0600. A folder inside the state directory
// is opened without following a link either. -1 with errno on failure (ELOOP or ENOTDIR for a
// symbolic link, EMLINK for a file with several links).
int open_private_file(const std::string& path, int extra_flags);

// The same for the file name in the folder open at folder (path names it in
// notices): for a caller that holds its folder open.
int open_private_file_at(int folder, const std::string& name, const std::string& path, int extra_flags);

// The same as a stdio stream; mode is "w", "wb", "a" or "ab". Null with
// errno on failure (EINVAL for another mode).
FILE* fopen_private(const std::string& path, const char* mode);

// Opens an existing file for reading without following a symbolic link.
// Null with errno on failure.
FILE* fopen_private_read(const std::string& path);

// Reads a regular file of at most limit bytes into out, without following
// a symbolic link. False when it does not exist; throws PlatformError when
// it cannot be read or is too large.
bool read_private_file(const std::string& path, size_t limit, std::string& out);

// Replaces the file with the bytes: a new temporary file with mode 0600,
// fsync, rename. False with errno on failure (the temporary file is removed).
bool replace_private_file(const std::string& path, std::string_view bytes) noexcept;

}  // namespace kovplatform
