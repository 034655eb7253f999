#pragma once
// The machine-wide lock of the hosts that run a TUN channel: one such host
// per network namespace. Routes belong to the namespace, whatever state
// directory a host uses: a second host would find its routes held by the
// first host's interface, or share its exclusion routes and lose them when
// the first one ends.
//
// The lock is flock on "host-net-N.lock" in /run/tirnel (a test gives a
// folder of its own on the command line, never through the environment: a
// real run cannot move the lock unnoticed), N the inode number of the process's network namespace
// (/proc/self/ns/net), so that hosts in other namespaces of the machine are
// not refused. The file (0600, never through a symbolic link) holds the
// owner's process id and state directory, one a line, and is removed by its
// owner when it lets go of the lock; a killed owner leaves it behind for the
// next host to take over, which learns from it the dead owner's state
// directory (whose record names what the dead run left on the machine).
#include <string>

// The folder of the lock: /run/tirnel, or the one given (tests).
std::string network_lock_folder(const std::string& given);

class NetworkLock {
public:
    // Takes the lock in folder; reason empty on success, else why not
    // ("another tirnel-host runs on this machine: process N, state
    // directory DIR", or what failed).
    NetworkLock(const std::string& folder, const std::string& state_dir, std::string& reason);
    ~NetworkLock();
    // The state directory of the owner that died holding the lock (its
    // note left behind); empty when the lock was free.
    const std::string& dead_owner_state_dir() const { return dead_owner_state_dir_; }
    NetworkLock(const NetworkLock&) = delete;
    NetworkLock& operator=(const NetworkLock&) = delete;

private:
    int fd_ = -1;
    std::string path_;
    std::string dead_owner_state_dir_;
};
