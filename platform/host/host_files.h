#pragma once
// The state directory the host hands over to the plug-in, checked before the
// plug-in is loaded, so that an unusable one gives a reason instead of a
// client that cannot write a log anywhere.
#include <optional>
#include <string>

#include "kovplatform/state_dir.h"

struct StateDirCheck {
    std::string path;    // the state directory the plug-in will use
    std::string reason;  // empty when it can be used
    // The folder held open once it was checked: the host's own files there
    // are reached through it, never through the path again.
    std::optional<kovplatform::StateDirHandle> folder;
};

// Whether the state directory can be used: it exists or can be created
// (reached only through folders no other user can change), and a file can
// be made in it.
StateDirCheck check_state_dir();

// An exclusive lock on the state directory, held until the object goes (or
// the process ends): two hosts on one state directory would share its
// records and fight over the interface. The lock is flock on
// "tirnel-host.lock" in the directory (0600, never through a symbolic
// link), which holds nothing: the owner named to a second host is the one
// the kernel lists for the lock, and whether a host runs is told by the
// lock alone ("tirnel-host status" tries it for an instant, which a
// starting host waits out), never by a process id kept in a file.
extern const char kStateDirLockName[];

class StateDirLock {
public:
    // Takes the lock in the state directory held open; reason empty on
    // success, else why not ("already running with this state directory DIR
    // (process N)", or what failed).
    StateDirLock(const kovplatform::StateDirHandle& state_dir, std::string& reason);
    ~StateDirLock();
    StateDirLock(const StateDirLock&) = delete;
    StateDirLock& operator=(const StateDirLock&) = delete;

private:
    int fd_ = -1;
};
