// The connection monitor: a worker thread that holds a wake-up event of its
// own and otherwise waits for the service to stop. Network changes reach the
// service through the network discovery thread, so nothing signals the
// event. The event (and so the wait) exists only where the client OS is
// "Windows" or the OS type 16 or 21; elsewhere the thread ends at once.
#include <memory>

#include "tunnel/CControlManager.h"
#include "periphery/kov_periphery_monitors.h"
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

unsigned long KovPeripheryMonitors::ConnectionMonitorThread(void* monitors) {
    auto* part = static_cast<KovPeripheryMonitors*>(monitors);
    IKovPeripheryHost* self = part ? part->host_ : nullptr;
    if (!self || !part->mode_) {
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
    self->Signals().EnterWorker();
    while (part->mode_->Running()) {
        kovplatform::Event* quit = self->Signals().QuitEvent();
        if (!wakeUp || !quit) {
            KOV_ERROR("NetworkConnectionMonitorThread: overlap.hEvent is NULL.\n");
            break;
        }
        kovplatform::Event* events[] = {wakeUp.get(), quit};
        int result = kovplatform::wait_any(events, 2, kovplatform::kInfinite);
        if (result == 1 || !part->mode_->Running()) {
            KOV_DEBUG("NetworkConnectionMonitorThread: got exit event.\n");
            break;
        }
        KOV_DEBUG("unhandleed case, 2291\n");
    }
    wakeUp.reset();
    KOV_DEBUG("NetworkConnectionMonitorThread: quits.\n");
    self->Signals().LeaveWorker();
    return 0;
}
