#pragma once
// One start and stop of the control manager as the plug-in runs it: create
// the platform's control manager, start the service, run the worker threads
// as a portal login would, stop, release.
#include "service/win10/CControlManagerWin10.h"
#include "service/CKovMSService.h"
#include "service/IKovAgentSink.h"
#include "service/kov_running_service.h"
#include "thread_count.h"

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
    CKovMSService* service = kov_running_service(manager);
    {
        CKovRequestLockGuard request(service->GetRequestLock());
        if (service->StartThreads() != 1)
            return false;
    }
    manager->StopServer();
    CControlManager::ReleaseInstance();
    return g_controlManager == nullptr;
}

}  // namespace kovtest
