#pragma once
// The debug log archive the agent names: accepted only when it resolves to
// a regular file inside the state directory's log folder ("DiagOutputDir"),
// so an upload never sends, and its clean-up never deletes, anything else.
#include <string>

// true with the resolved path in resolved; false (logged) for any path that
// does not resolve, leaves the folder or is no regular file. '\' in the
// agent's path is taken as '/'.
bool kov_debug_log_path_confined(const char* path, std::string& resolved);
