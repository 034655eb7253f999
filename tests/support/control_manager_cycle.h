#pragma once
// One start and stop of the control manager as the plug-in runs it: create
// the platform's control manager, start the service, run the worker threads
// as a portal login would, stop, release.
#include <dirent.h>
#include <unistd.h>

#include "CControlManagerWin10.h"
#include "CKovMSService.h"
#include "IKovAgentSink.h"

namespace kovtest {

// Counts what the service reports to the plug-in.
class CountingSink : public IKovAgentSink {
public:
    void ClearCredential() override { ++clears; }
    void SetVpnStatus(int status, const char*) override { lastStatus = status, ++statuses; }
    int clears = 0;
    int statuses = 0;
    int lastStatus = -1;
};

inline bool run_control_manager_cycle(IKovAgentSink* sink) {
    auto* manager = new CControlManagerWin10();
    g_controlManager = manager;
    manager->SetAgentSink(sink);
    if (manager->StartServer() != 0)
        return false;
    CKovMSService* service = manager->kovMSService;
    {
        CKovRequestLockGuard request(service->GetRequestLock());
        if (service->StartThreads() != 1)
            return false;
    }
    manager->StopServer();
    CControlManager::ReleaseInstance();
    return g_controlManager == nullptr;
}

// Threads of this process. A joined thread has finished its routine but may
// take a moment more to leave the kernel's list.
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

// Polls until the process is back to count threads (at most two seconds).
inline bool thread_count_returns_to(int count) {
    for (int i = 0; i < 200; ++i) {
        if (thread_count() <= count)
            return true;
        usleep(10000);
    }
    return thread_count() <= count;
}

}  // namespace kovtest
