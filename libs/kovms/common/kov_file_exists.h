#pragma once
// Whether a file or folder is there: false (logged) for a null path.
bool kov_file_exists(const char* path);
