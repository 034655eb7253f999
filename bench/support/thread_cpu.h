#pragma once
// The CPU time of a group of this process's threads, each read on its own
// CPU clock (what CLOCK_THREAD_CPUTIME_ID gives the thread itself), and the
// threads a call starts, found as the ids that appear in /proc/self/task
// while it runs.
#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace kovbench {

// The ids of this process's threads, sorted.
inline std::vector<pid_t> process_thread_ids() {
    std::vector<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        abort();
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// CPU seconds the thread (of this process) has used so far; 0 once it has
// ended. The clock id is the kernel's per-thread scheduler clock of that id,
// the one pthread_getcpuclockid gives for a thread of one's own.
inline double thread_cpu_seconds(pid_t thread) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6u);
    timespec used{};
    if (clock_gettime(clock, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// The threads that start must start, with their CPU time.
class ThreadGroup {
public:
    template <typename Start>
    void start(Start&& start) {
        const std::vector<pid_t> before = process_thread_ids();
        start();
        const std::vector<pid_t> after = process_thread_ids();
        threads_.clear();
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(threads_));
    }
    // CPU seconds of the group's threads together.
    double cpu_seconds() const {
        double sum = 0;
        for (pid_t thread : threads_)
            sum += thread_cpu_seconds(thread);
        return sum;
    }
    size_t size() const { return threads_.size(); }

private:
    std::vector<pid_t> threads_;
};

}  // namespace kovbench
