#pragma once
// What the proxy script evaluator does to itself before it reads the
// script: nothing of its parent's left open, root's rights given up, its end
// tied to its parent's, limits on CPU time, memory, files and processes, no
// new privileges and only the system calls the script engine needs.
#include <sys/types.h>

#include <string>

namespace pac_evaluator {

// The user and group the evaluator runs as when it was started as root.
inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;

// Confines the calling process. parent: the process that started it, which
// must still be its parent. False with the reason when a step fails, and
// with why empty when the parent is already gone.
bool confine_process(pid_t parent, std::string& why);

}  // namespace pac_evaluator
