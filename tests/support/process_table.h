#pragma once
// The process table as /proc shows it, for tests of what a program starts:
// the children of a process, a process's /proc files, and a scope in which
// this process takes in the orphans of its descendants and reaps them.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kovtest {

// The processes whose parent is the given one, now.
std::vector<pid_t> child_processes(pid_t parent);

// A file of /proc/PID ("status", "limits", "environ"...); empty when it
// cannot be read.
std::string process_file(pid_t pid, const std::string& name);
// The descriptors open in the process (the names in /proc/PID/fd).
std::vector<std::string> open_descriptors(pid_t pid);
// The value of a "Name:" line of /proc/PID/status, blanks collapsed to one.
std::string process_status(pid_t pid, const std::string& name);
// The soft and hard value of a limit of /proc/PID/limits ("Max cpu time"),
// as "SOFT HARD"; empty when the process has no such line.
std::string process_limit(pid_t pid, const std::string& name);
// The process group and session of the process (-1 when unknown).
pid_t process_group(pid_t pid);
pid_t process_session(pid_t pid);

// While alive, descendants whose parent ends become this process's children
// (a child subreaper), so that they can be waited for. The destructor kills
// and reaps the ones named to it that are still there.
class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

    // Keeps the process in mind for the destructor.
    void watch(pid_t pid) { watched_.push_back(pid); }
    // Whether the process has ended (reaped here when it came to us).
    bool ended(pid_t pid);

private:
    std::vector<pid_t> watched_;
};

}  // namespace kovtest
