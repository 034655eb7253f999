/*
 * Reads process facts from the text of /proc and takes in orphaned descendants so that they can be
 * waited for. Parent, group and session come from stat_fields, status and limit values from a line
 * scan of what process_file returns; nothing is cached, so two calls may see different states.
 * OrphanReaper sets a process-wide flag, gathers pids in watched_, and at its end kills and reaps
 * those left before it clears the flag.
 */
#include "process_table.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "test_support.h"

namespace kovtest {
namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// The fields of /proc/PID/stat after the command name: state, ppid, pgrp,
// session... (the name may hold blanks and parentheses).
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string text = process_file(pid, "stat");
    // The last ')' ends the name even when the name holds one: "42 (a) b) S 7 42 40" gives S, 7,
    // 42, 40, so index 1 is the parent, 2 the group and 3 the session.
    const size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

pid_t stat_field(pid_t pid, size_t index) {
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.size() > index ? static_cast<pid_t>(std::atol(fields[index].c_str())) : -1;
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> children;
    DirHandle proc(opendir("/proc"), closedir);
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc.get())) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        // Names such as "self" convert to 0 and are passed over; a process that ends during the
        // scan gives -1, which is no real parent's pid.
        if (pid > 0 && stat_field(pid, 1) == parent)
            children.push_back(pid);
    }
    return children;
}

std::string process_file(pid_t pid, const std::string& name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    return file_exists(path) ? read_file(path) : std::string();
}

std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> names;
    DirHandle dir(opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()), closedir);
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir.get()))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    return names;
}

std::string process_status(pid_t pid, const std::string& name) {
    std::istringstream lines(process_file(pid, "status"));
    for (std::string line; std::getline(lines, line);) {
        // The colon makes the whole name match, so "Vm" does not find "VmPeak:".
        if (line.rfind(name + ":", 0) != 0)
            continue;
        std::istringstream words(line.substr(name.size() + 1));
        std::string value;
        for (std::string word; words >> word;)
            value += (value.empty() ? "" : " ") + word;
        return value;
    }
    return {};
}

std::string process_limit(pid_t pid, const std::string& name) {
    std::istringstream lines(process_file(pid, "limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) != 0)
            continue;
        std::istringstream words(line.substr(name.size()));
        std::string soft;
        std::string hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return {};
}

pid_t process_group(pid_t pid) { return stat_field(pid, 2); }
pid_t process_session(pid_t pid) { return stat_field(pid, 3); }

OrphanReaper::OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() {
    for (pid_t pid : watched_) {
        if (!ended(pid)) {
            // The kill comes first because the waitpid after it blocks until the process ends.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool OrphanReaper::ended(pid_t pid) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid)
        return true;
    // A process already reaped here makes waitpid fail too, and the signal 0 probe then finds no
    // such pid; a zombie its first parent has not reaped still counts as running.
    if (reaped == 0)
        return false;  // our child, still running
    // Not (yet) ours: gone, or still with its first parent.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace kovtest
