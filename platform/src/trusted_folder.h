#pragma once
// Opening a folder along a path that no other user can change: a folder on
// the way that another user could rename an entry in would let that user
// swap what the path leads to between a check and its use.
#include <string>

#include "unique_fd.h"

namespace kovplatform::detail {

// Walks the path from / one name at a time (openat, never following a link
// on its own) and opens the folder at its end for reading (O_RDONLY |
// O_DIRECTORY). Every folder a name is looked up in must belong to this
// user or root and be writable by neither its group nor others, unless its
// sticky bit keeps them from renaming what is not theirs (as in /tmp). A
// symbolic link on the way is followed only when it belongs to this user or
// root; its target is walked the same way. A relative path starts at the
// working folder's absolute path. With create, a missing folder is made
// (mode 0700) where it is looked up, never through the path again. Throws PlatformError: kErrorAccessDenied
// with "<what> refused: ..." naming the folder or link another user could
// change, or the error of the name that could not be opened ("<what>: ...").
UniqueFd open_trusted_folder(const std::string& path, const std::string& what, bool create);

}  // namespace kovplatform::detail
