// What the monitor waits for on the platforms where it reads the tunnel's
// socket itself: its events and the socket, the packets that wait there,
// and the frame path's two threads that it starts and stops.
#include <poll.h>

#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_frame_path.h"
#include "kov_log.h"

int CKovMSVpn::RecvFromSocket(uint64_t* lastKeepAliveAnswer, uint64_t* lastReceive) {
    return ::RecvFromSocket(this, lastKeepAliveAnswer, lastReceive);
}

int CKovMSVpn::StartFrameThreads() {
    if (m_platformKeepAlives)
        return 0;  // the platform's channel carries the packets here
    if (!m_frames.drvThread && !StartProcDrv(this))
        return KOV_VPN_QUIT_SEND;
    if (!m_frames.tunnelThread && !StartProcTunnel(this))
        return KOV_VPN_QUIT_RECV;
    return 0;
}

void CKovMSVpn::StopFrameThreads(const char* before) {
    if (m_frames.drvThread) {
        if (before)
            KOV_DEBUG("Stop ProcDrv %s\n", before);
        StopProcDrv(this);
    }
    if (m_frames.tunnelThread) {
        if (before)
            KOV_DEBUG("Stop ProcTunnel %s\n", before);
        StopProcTunnel(this);
    }
}

int CKovMSVpn::WaitMonitorEvent() {
    kovplatform::Event* events[] = {m_eDisconnect.get(), m_eSocket.get(), m_eProcDrvQuit.get(),
                                    m_eNetworkCheck.get(), m_eProcTunnelQuit.get()};
    const int fd = m_platformKeepAlives ? -1 : m_fd;
    if (fd < 0)
        return kovplatform::wait_any(events, 5, 1000);
    // A readable socket stands for m_eSocket, in its place in the order.
    pollfd socket{fd, POLLIN, 0};
    const int which = kovplatform::wait_events_and_sockets(events, 5, &socket, 1, 1000);
    if (which == kovplatform::kWaitSocketReady)
        return 1;
    if (which > 1 && socket.revents != 0) {
        events[which]->set();  // given back: seen after the socket
        return 1;
    }
    return which;
}

int CKovMSVpn::MonitorSocketEvent(uint64_t& outstanding, uint64_t& lastKeepAliveAnswer, uint64_t& lastReceive,
                                  bool& socketClosed) {
    CControlManager* manager = g_controlManager;
    int result = 0;
    if (!manager) {
        KOV_ERROR("pManager is NULL.\n");
        result = -1;
    } else if (manager->m_bDisconnect) {
        return -1;
    }
    for (int reads = 0; result == 0 && m_connected; ++reads) {
        if (reads == kSocketReadBatch) {
            // More may wait: read on once the events have been looked at.
            m_eSocket->set();
            break;
        }
        result = RecvFromSocket(&lastKeepAliveAnswer, &lastReceive);
        if (result == 1)
            outstanding = 0;
        if (result <= 0)
            break;
        result = 0;
    }
    if (result >= 0)
        return -1;
    KOV_ERROR(result == -2 ? "VPN socket was closed\n" : "ProcPackets, RecvFromSocket() failed\n");
    KOV_ERROR("ProcPackets failed, get out of ProcMonitor\n");
    if (result == -2) {
        KOV_DEBUG("PktProcess: Server socket was closed\n");
        socketClosed = true;
        if (manager)
            manager->m_bTunnelSocketClosed = true;
        return KOV_VPN_QUIT_RECV;
    }
    if (result == -3) {
        if (m_failoverHours != 0)
            return KOV_VPN_QUIT_PACKET_TOO_BIG;
        KOV_DEBUG("IPSecFailoverSSL is not set, continue tunnel packet process\n");
        return -1;
    }
    return result == -4 ? KOV_VPN_QUIT_GATEWAY_LOGOUT : KOV_VPN_QUIT_RECV;
}
