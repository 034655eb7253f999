#pragma once
// The state directory the host hands over to the plug-in, checked before the
// plug-in is loaded, so that an unusable one gives a reason instead of a
// client that cannot write a log anywhere.
#include <string>

struct StateDirCheck {
    std::string path;    // the state directory the plug-in will use
    std::string reason;  // empty when it can be used
};

// Whether the state directory can be used: it exists or can be created, is
// a directory, and a file can be made in it.
StateDirCheck check_state_dir();
