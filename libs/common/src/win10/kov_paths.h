#pragma once
// The local folder (the client's state directory) and full paths under it.
// Paths may be written with '\' separators; they are mapped to '/'.
#include <cstddef>
#include <string>

// The local folder's path, read from the platform on first need and kept for
// the life of the process. Throws kovplatform::PlatformError when the folder
// cannot be had.
std::string kov_get_local_folder_path();

// Forgets the kept folder so the next call reads it again (after the state
// directory was changed, e.g. by a test).
void kov_reset_local_folder_path();

// The local folder joined with a name ("%s\\%s"), mapped to native
// separators; a null name gives the folder itself. Never cut.
std::string kov_full_path(const char* name);

// The same into a caller's buffer of out_size bytes; reserved is ignored
// (callers pass 0). Logs "full path is %s" at level 5. Returns 1, or 0 with
// out left empty when the whole path does not fit (a path is never cut) or
// the local folder cannot be had.
int kov_get_full_path(const char* name, int reserved, char* out, size_t out_size);
