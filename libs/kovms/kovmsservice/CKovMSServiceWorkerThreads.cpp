// The bodies of the service's three worker threads. Each raises the
// running-thread counter on entry, lowers it on exit and ends on the thread
// quit event; the discovery, HIP report and connection monitor work builds
// on these bodies.
#include "CKovMSService.h"
#include "kov_log.h"

namespace {

unsigned long run_until_quit(void* parameter, const char* name) {
    auto* self = static_cast<CKovMSService*>(parameter);
    if (!self)
        return static_cast<unsigned long>(-1);
    self->EnterWorkerThread();
    KOV_DEBUG("%s thread starts\n", name);
    if (self->m_hThreadsQuitEvent)
        self->m_hThreadsQuitEvent->wait(kovplatform::kInfinite);
    KOV_DEBUG("%s thread quits\n", name);
    self->LeaveWorkerThread();
    return 0;
}

}  // namespace

unsigned long CKovMSService::NetworkDiscoverThread(void* service) {
    return run_until_quit(service, "network discover");
}

unsigned long CKovMSService::HipReportThread(void* service) {
    return run_until_quit(service, "hip report");
}

unsigned long CKovMSService::NetworkMonitorThread(void* service) {
    return run_until_quit(service, "network connection monitor");
}
