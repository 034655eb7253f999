#pragma once
// Small file helpers for the layer's private files in the state directory:
// bounded reads, atomic 0600 writes, folder listing.
#include "kovplatform/private_files.h"

#include <string>
#include <vector>

namespace kovplatform::detail {

using kovplatform::read_private_file;

// Writes the bytes to a new temporary file beside path ("<path>.tmp-..."),
// mode 0600, fsynced; returns its path. Throws PlatformError on failure.
std::string write_private_temporary(const std::string& path, const std::string& bytes);

// Renames the temporary file over path and fsyncs the folder; the temporary
// file is removed when the rename fails. Throws PlatformError on failure.
void commit_private_file(const std::string& temp, const std::string& path);

// Replaces the file with the bytes: a temporary file with mode 0600, fsync,
// rename. Throws PlatformError on failure.
void write_private_file(const std::string& path, const std::string& bytes);

// Creates the file with the bytes and mode 0600 unless it exists; true when
// this call created it. Two racing callers agree on one content.
bool create_private_file(const std::string& path, const std::string& bytes);

// Whether the folder lies inside a state directory state_dir() checked (the
// directory's own path may be a link the user configured; links inside it
// are not).
bool inside_checked_state_dir(const std::string& folder);

// A file of the state directory that another user owns (planted while the
// folder was open to others, its owner perhaps holding it open) is never
// read or written: it is renamed out of the way inside its folder
// ("NAME.foreign-UID", a number added when taken) and named in a notice.
// False with errno when it cannot be moved.
bool move_foreign_aside(int folder, const std::string& name, const std::string& path, unsigned owner);

// Creates the folder (and its parents) with mode 0700 when missing.
void make_private_folder(const std::string& path);

// The names of the regular files in the folder (none when it is missing).
std::vector<std::string> list_files(const std::string& folder);

}  // namespace kovplatform::detail
