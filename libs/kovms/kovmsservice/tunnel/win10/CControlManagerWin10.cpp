/*
 * Starts and restarts the service and makes its tunnels. StartServer builds in a fixed order: old
 * service torn down, driver initialised, new service, network set-up, listener. The driver and the
 * listener outlive a restart, while the service and its network set-up are replaced. The tunnel
 * factories hand the current service to each new tunnel.
 */
#include "tunnel/win10/CControlManagerWin10.h"

#include <cerrno>
#include <new>

#include "service/win10/CKovListenerWin10.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "tunnel/CKovNetSetup.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "tunnel/win10/CKovSslVPNWin10.h"
#include "CZorDrvCtrl.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

int CControlManagerWin10::StartServer() {
    if (kovMSService) {
        // A second start replaces the service; the old one must not leak.
        KOV_DEBUG("CControlManagerWin10::StartServer: replacing the running service\n");
        // The listener is kept for reuse, so it must drop its pointer to the service before that
        // service is deleted.
        if (m_kovListener)
            m_kovListener->SetOwner(nullptr);
        kovMSService->SetListener(nullptr);
        kovMSService->StopServer();
        delete kovMSService;
    }
    delete netSetup;
    kovMSService = nullptr;
    netSetup = nullptr;
    // The flag is set only after ZorInit succeeds: a failed start tries the driver again, a later
    // restart skips it.
    if (!m_bDriverInitialized) {
        int result = ZorInit();
        if (result != 0) {
            KOV_ERROR("Cannot initialize driver: %u\n", static_cast<unsigned>(result));
            return -1;
        }
        KOV_DEBUG("zor init called\n");
        m_bDriverInitialized = true;
    }
    try {
        kovMSService = new CKovMSServiceWin10();
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot create the service, error 0x%X: %s\n", error.code(), error.what());
        return -1;
    } catch (const std::bad_alloc&) {
        // Out of memory falls through to the null check below, while a platform error has already
        // returned.
        kovMSService = nullptr;
    }
    if (!kovMSService) {
        KOV_ERROR("kovMSService = new CKovMSServiceWin10() assertion failed with error %d!\n", errno);
        return -1;
    }
    if (kovMSService->Init() != 0) {
        KOV_ERROR("!kovMSService->Init() assertion failed with error %d!\n", errno);
        return -1;
    }
    netSetup = new (std::nothrow) CKovNetSetup(kovMSService);
    if (!netSetup) {
        KOV_ERROR("netSetup = new CKovNetSetup(kovMSService) assertion failed with error %d!\n", errno);
        return -1;
    }
    // On a restart the existing listener is just pointed at the new service; EnableVIF and Start
    // belong to its first creation.
    if (m_kovListener) {
        m_kovListener->SetOwner(kovMSService);
        kovMSService->SetListener(m_kovListener);
        return 0;
    }
    m_kovListener = new (std::nothrow) CKovListenerWin10(kovMSService);
    if (!m_kovListener) {
        KOV_ERROR("m_kovListener = new CKovListenerWin10(kovMSService) assertion failed with error %d!\n", errno);
        return -1;
    }
    if (EnableVIF() != 0) {
        KOV_ERROR("EnableVIF() failed\n");
        return -1;
    }
    kovMSService->SetListener(m_kovListener);
    m_kovListener->Start();
    return 0;
}

CKovMSVpn* CControlManagerWin10::CreateIPSecTunnel() {
    return new (std::nothrow) CKovNATTunnelVpnWin10(kovMSService);
}

CKovMSVpn* CControlManagerWin10::CreateSSLTunnel() {
    return new (std::nothrow) CKovSslVPNWin10(kovMSService);
}

// A cross-cast between unrelated bases: null when the tunnel does not implement the packet
// handler, or when vpn is null.
VpnPacketHandlerWin10* CControlManagerWin10::PacketHandlerOf(CKovMSVpn* vpn) {
    return dynamic_cast<VpnPacketHandlerWin10*>(vpn);
}
