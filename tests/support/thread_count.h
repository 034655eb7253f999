#pragma once
// The threads of this process, for tests that check a start and stop leaves
// none behind. A joined thread has finished its routine but may take a
// moment more to leave the kernel's list.
#include <dirent.h>
#include <unistd.h>

namespace kovtest {

inline int thread_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// The thread count once the threads that just ended have left the list:
// the lowest count seen over 300 ms.
inline int settled_thread_count() {
    int lowest = thread_count();
    for (int i = 0; i < 30; ++i) {
        usleep(10000);
        int now = thread_count();
        lowest = now < lowest ? now : lowest;
    }
    return lowest;
}

// Polls until the process is back to count threads; gives up only after a
// minute, a safety net that a thread left running reaches and a slow
// machine does not.
inline bool thread_count_returns_to(int count) {
    for (int i = 0; i < 6000; ++i) {
        if (thread_count() <= count)
            return true;
        usleep(10000);
    }
    return thread_count() <= count;
}

}  // namespace kovtest
