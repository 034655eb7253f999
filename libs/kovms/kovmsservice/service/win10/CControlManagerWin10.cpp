/*
 * Builds the service and its helpers in dependency order and hands out the platform's tunnels.
 * StartServer first takes down a running service, then brings up the driver, the service, the
 * network setup and the listener, and stops at the first failure. The driver and the listener
 * outlive a replaced service; the service and the network setup are made anew on each start.
 * Tunnels are created with the current service as their host.
 */
#include "service/win10/CControlManagerWin10.h"

#include <cerrno>
#include <new>

#include "service/CKovListener.h"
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
        // The listener survives the old service, so its owner pointer is cleared before the
        // delete; otherwise it would point at freed memory until the new owner is set.
        if (auto* listener = dynamic_cast<CKovListener*>(m_kovListener))
            listener->SetOwner(nullptr);
        kovMSService->DetachAgentChannel();
        kovMSService->StopHost();
        delete kovMSService;
    }
    delete netSetup;
    // Cleared at once because the steps below can return early; a later start would otherwise
    // delete the same objects again.
    kovMSService = nullptr;
    netSetup = nullptr;
    m_startFailure.clear();
    // Set after the first success and kept across restarts, so a failed ZorInit is tried again on
    // the next start but a working driver is not initialised twice.
    if (!m_bDriverInitialized) {
        int result = ZorInit();
        if (result != 0) {
            KOV_ERROR("Cannot initialize driver: %u\n", static_cast<unsigned>(result));
            return -1;
        }
        KOV_DEBUG("zor init called\n");
        m_bDriverInitialized = true;
    }
    CKovMSServiceWin10* service = nullptr;
    try {
        service = new CKovMSServiceWin10();
    } catch (const kovplatform::PlatformError& error) {
        // A stored file the service needs cannot be read (a settings file
        // that is a folder, or without read permission): the error names it.
        KOV_ERROR("Cannot create the service, error 0x%X: %s\n", error.code(), error.what());
        // Among the failures here, only this one leaves a text for StartFailure(); the others
        // return -1 with it empty.
        m_startFailure = error.what();
        return -1;
    } catch (const std::bad_alloc&) {
        service = nullptr;
    }
    if (!service) {
        KOV_ERROR("kovMSService = new CKovMSServiceWin10() assertion failed with error %d!\n", errno);
        return -1;
    }
    // Published before Init, so code that Init runs can find the service through the manager.
    // During the constructor the pointer was still null.
    kovMSService = service;
    if (service->Init() != 0) {
        KOV_ERROR("!kovMSService->Init() assertion failed with error %d!\n", errno);
        return -1;
    }
    netSetup = new (std::nothrow) CKovNetSetup(kovMSService);
    if (!netSetup) {
        KOV_ERROR("netSetup = new CKovNetSetup(kovMSService) assertion failed with error %d!\n", errno);
        return -1;
    }
    // A listener from an earlier start is given the new service and kept; EnableVIF and Start
    // belong to its creation below.
    if (m_kovListener) {
        auto* listener = dynamic_cast<CKovListener*>(m_kovListener);
        if (listener)
            listener->SetOwner(service);
        service->SetListener(listener);
        return 0;
    }
    auto* listener = new (std::nothrow) CKovListenerWin10(service);
    m_kovListener = listener;
    if (!listener) {
        KOV_ERROR("m_kovListener = new CKovListenerWin10(kovMSService) assertion failed with error %d!\n", errno);
        return -1;
    }
    if (EnableVIF() != 0) {
        KOV_ERROR("EnableVIF() failed\n");
        return -1;
    }
    service->SetListener(listener);
    listener->Start();
    return 0;
}

// Returns null when memory runs out, as CreateSSLTunnel does, so the result must be checked.
CKovMSVpn* CControlManagerWin10::CreateIPSecTunnel() {
    return new (std::nothrow) CKovNATTunnelVpnWin10(kovMSService);
}

CKovMSVpn* CControlManagerWin10::CreateSSLTunnel() {
    return new (std::nothrow) CKovSslVPNWin10(kovMSService);
}

// Casts across to the handler side of the tunnel; null for a null vpn or a tunnel that is no
// packet handler.
VpnPacketHandlerWin10* CControlManagerWin10::PacketHandlerOf(CKovMSVpn* vpn) {
    return dynamic_cast<VpnPacketHandlerWin10*>(vpn);
}
