#pragma once
// The local folder (the client's state directory) and full paths under it.
// Paths may be written with '\' separators; they are mapped to '/'.
#include <string>

// The local folder's path, read from the platform on first need and kept for
// the life of the process. Throws kovplatform::PlatformError when the folder
// cannot be had.
std::string kov_get_local_folder_path();

// The local folder joined with a name ("%s\\%s"), mapped to native
// separators; a null name gives the folder itself. Never cut.
std::string kov_full_path(const char* name);
