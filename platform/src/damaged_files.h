#pragma once
// A stored file whose content cannot serve is never thrown away: before it is
// replaced or removed it gets a second name beside it, for the user to look
// at or restore.
#include <string>

namespace kovplatform::detail {

// Links the file at path to the first free name of "<path>.broken",
// "<path>.broken-2", "<path>.broken-3", ...: a copy kept for an earlier
// damage is never replaced. The file keeps its own name as well (the caller
// replaces or removes it). Returns the new name; throws PlatformError when
// no name is free or the link fails.
std::string keep_damaged_copy(const std::string& path);

// The same, and the file's own name removed.
std::string move_damaged_aside(const std::string& path);

}  // namespace kovplatform::detail
