#pragma once
// A stored file whose content cannot serve is never thrown away: it gets a
// name of its own beside it, for the user to look at or restore.
#include <string>

namespace kovplatform {

// Moves the file at path to the first free name of "<path>.broken",
// "<path>.broken-2", ...: a copy kept for an earlier damage is never
// replaced. Returns the new name; throws PlatformError saying why when no
// name is free or the move fails (the file then stays where it was).
std::string keep_damaged_file_aside(const std::string& path);

}  // namespace kovplatform
