// The connection monitor: a worker thread that holds a wake-up event of its
// own and otherwise waits for the service to stop. Network changes reach the
// service through the network discovery thread, so nothing signals the
// event. The event (and so the wait) exists only where the client OS is
// "Windows" or the OS type 16 or 21; elsewhere the thread ends at once.
#include <memory>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kovplatform/platform_error.h"

namespace {

bool connection_monitor_on() {
    CControlManager* manager = g_controlManager;
    if (!manager)
        return false;
    int type = manager->GetOsType();
    return manager->IsClientOsWindows() || type == KOV_OS_TYPE_MAC || type == KOV_OS_TYPE_LINUX;
}

}  // namespace

unsigned long CKovMSService::NetworkConnectionMonitorThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    if (!self) {
        KOV_ERROR("NetworkConnectionMonitorThread: parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    KOV_DEBUG("NetworkConnectionMonitorThread: network connection monitor thread starts.\n");
    std::unique_ptr<kovplatform::Event> wakeUp;
    if (connection_monitor_on()) {
        try {
            wakeUp = std::make_unique<kovplatform::Event>(kovplatform::EventReset::Auto, false);
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("NetworkConnectionMonitorThread: cannot create its event, error 0x%X: %s\n", error.code(),
                      error.what());
        }
    }
    self->EnterWorkerThread();
    while (self->IsServiceRunning()) {
        if (!wakeUp || !self->m_hThreadsQuitEvent) {
            KOV_ERROR("NetworkConnectionMonitorThread: overlap.hEvent is NULL.\n");
            break;
        }
        kovplatform::Event* events[] = {wakeUp.get(), self->m_hThreadsQuitEvent};
        int result = kovplatform::wait_any(events, 2, kovplatform::kInfinite);
        if (result == 1 || !self->IsServiceRunning()) {
            KOV_DEBUG("NetworkConnectionMonitorThread: got exit event.\n");
            break;
        }
        KOV_DEBUG("unhandleed case, 2291\n");
    }
    wakeUp.reset();
    KOV_DEBUG("NetworkConnectionMonitorThread: quits.\n");
    self->LeaveWorkerThread();
    return 0;
}
