// The frame path's two threads: the driver side sends the adapter's frames
// (and the keep-alives the monitor asks for), the tunnel side delivers the
// tunnel's packets. The monitor starts and stops them.
#include <exception>

#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_frame_path.h"
#include "kov_log.h"
#include "kovplatform/event.h"
#include "kovplatform/thread.h"

// Loops until the stop event or a failed send. The data event also has to be set for a keep-alive
// request, since the flag is looked at only after a wake-up.
unsigned long ProcDrv(void* argument) {
    CKovMSVpn* vpn = static_cast<CKovMSVpn*>(argument);
    // The stop event comes first, so index 0 means stop. The raw pointers are taken once, so both
    // events must stay alive and must not be replaced while the thread runs.
    kovplatform::Event* events[] = {vpn->m_eStopProcDrv.get(), vpn->m_eDataFromDriver.get()};
    for (;;) {
        if (kovplatform::wait_any(events, 2, kovplatform::kInfinite) == 0) {
            KOV_DEBUG("ProDrv: VPN disconnect event, get out of ProcDrv\n");
            break;
        }
        // During a retry the frames stay queued and wait for a later wake-up; a keep-alive request
        // is still served.
        if (vpn->m_frames.m_pak_from_driver->GetCountLocked() > 0 && !vpn->IsInRetry() && ProcDriverData(vpn) < 0) {
            KOV_ERROR("ProcPackets, ProcDriverData() failed\n");
            break;
        }
        if (vpn->m_keepAliveRequest.load()) {
            KOV_DEBUG("SendKeepAlive started\n");
            uint64_t none = 0;
            // Stores the time only while the field is 0: if it already holds 5000, the exchange
            // fails and 5000 stays. The stamp is taken before the send, so it is set even if that
            // send fails.
            vpn->m_firstKeepAliveSent.compare_exchange_strong(none, vpn->Now());
            const int sent = vpn->SendKeepAlive(0);
            // Cleared before the result is tested, so a failed send leaves no request standing.
            vpn->m_keepAliveRequest = 0;
            if (sent < 0) {
                KOV_ERROR("ProDrv:: SendKeepAlive() failed, ret = %d\n", sent);
                break;
            }
        }
    }
    // Reached after a stop and after a failure alike, so the event says that the loop has ended,
    // not why; the return value is 0 in both cases.
    if (vpn->m_eProcDrvQuit)
        vpn->m_eProcDrvQuit->set();
    KOV_DEBUG("ProcDrv thread dies\n");
    return 0;
}

// Same loop as ProcDrv for the other direction, without keep-alives. It has its own stop, data and
// quit events, so either side can be stopped alone.
unsigned long ProcTunnel(void* argument) {
    CKovMSVpn* vpn = static_cast<CKovMSVpn*>(argument);
    kovplatform::Event* events[] = {vpn->m_eStopProcTunnel.get(), vpn->m_eDataFromTunnel.get()};
    for (;;) {
        if (kovplatform::wait_any(events, 2, kovplatform::kInfinite) == 0) {
            KOV_INFO("ProTunnel: VPN disconnect event, get out of ProcTunnel\n");
            break;
        }
        if (vpn->m_frames.m_pak_from_tunnel->GetCountLocked() > 0 && !vpn->IsInRetry() && ProcTunnelData(vpn) < 0) {
            KOV_ERROR("ProcPackets, ProcTunnelData() failed\n");
            break;
        }
    }
    if (vpn->m_eProcTunnelQuit)
        vpn->m_eProcTunnelQuit->set();
    KOV_DEBUG("ProcTunnel thread dies\n");
    return 0;
}

namespace {

// The threads' entries: each names its start and its end around the work.
unsigned long run_side(void* vpn, unsigned long (*side)(void*), const char* starts, const char* start,
                       const char* ending) {
    KOV_DEBUG("%s", starts);
    KOV_DEBUG("%s", start);
    side(vpn);
    KOV_DEBUG("%s", ending);
    return 0;
}

unsigned long KovMSVpnProcDrv(void* vpn) {
    return run_side(vpn, &ProcDrv, "VpnProcDrv thread starts\n", "start ProcDrv thread\n", "ending ProcDrv thread\n");
}

unsigned long KovMSVpnProcTunnel(void* vpn) {
    return run_side(vpn, &ProcTunnel, "VpnProcTunnel thread starts\n", "start ProcTunnel thread\n",
                    "ending ProcTunnel thread\n");
}

// Turns an exception from Thread::start into false. The assignment is then not reached, and the
// handle keeps what it held.
bool start_thread(std::unique_ptr<kovplatform::Thread>& handle, kovplatform::ThreadRoutine routine, CKovMSVpn* vpn,
                  const char* failure) {
    try {
        handle = kovplatform::Thread::start(routine, vpn);
        return true;
    } catch (const std::exception&) {
        KOV_ERROR("%s", failure);
        return false;
    }
}

// Does nothing without a handle, so stopping a side that was not started, or stopping it twice, is
// harmless. The stop event must be set before the join, because the loops wait without a time
// limit.
void stop_thread(std::unique_ptr<kovplatform::Thread>& handle, kovplatform::Event* stop, const char* failure,
                 const char* done) {
    if (!handle)
        return;
    if (stop)
        stop->set();
    if (!handle->join(15000)) {
        // Left running: it keeps using the tunnel, which therefore stays.
        KOV_ERROR("%s", failure);
        // The handle is kept, so a later stop can try the join again.
        return;
    }
    KOV_DEBUG("%s", done);
    handle.reset();
}

}  // namespace

bool StartProcDrv(CKovMSVpn* vpn) {
    return start_thread(vpn->m_frames.drvThread, &KovMSVpnProcDrv, vpn, "failed to start ProcDrv\n");
}

bool StartProcTunnel(CKovMSVpn* vpn) {
    return start_thread(vpn->m_frames.tunnelThread, &KovMSVpnProcTunnel, vpn, "failed to start ProcTunnel\n");
}

void StopProcDrv(CKovMSVpn* vpn) {
    stop_thread(vpn->m_frames.drvThread, vpn->m_eStopProcDrv.get(), "Failed to wait for ProcDrv exit\n", "ProcDrv quit\n");
}

void StopProcTunnel(CKovMSVpn* vpn) {
    stop_thread(vpn->m_frames.tunnelThread, vpn->m_eStopProcTunnel.get(), "Failed to wait for ProcTunnel exit\n",
                "ProcTunnel quit\n");
}
