// The control manager: its life, the platform questions and the tunnel life
// operations.
#include "tunnel/CControlManager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <new>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel/CClientConfig.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/CKovNATTunnelVPN.h"
#include "tunnel/CKovSslVPN.h"
#include "tunnel/CKovNetSetup.h"
#include "tunnel/kov_tunnel_host.h"
#include "CZorDrvCtrl.h"
#include "kov_connect.h"
#include "kov_log.h"
#include "kov_os_types.h"

// Keeps the one control manager of the process and the objects hanging off it: service host,
// listener, network setup, client configuration and current tunnel. GetInstance builds it on first
// use; the driver callback and the stopping query have no object of their own, so they find it
// through this global and must cope with null. EnableVIF gets the driver going, the two Create
// methods make tunnels, ReplaceTunnel swaps the current one, and DisconnectVIF or StopServer ends
// it. Questions about the tunnel's state go through WithTunnel rather than reading m_vpn directly.
CControlManager* g_controlManager = nullptr;


namespace {
// A connect in progress gives up while the current tunnel is stopping.
bool current_tunnel_stopping() {
    // Read once into a local, so the null test and the use see the same pointer. Without a manager
    // the answer is false and a connect carries on.
    CControlManager* manager = g_controlManager;
    return manager && manager->m_bTunnelStopping.load() != 0;
}
}  // namespace

CControlManager::CControlManager() {
    kov_set_tunnel_stopping_query(&current_tunnel_stopping);
    m_osInfo.Init();
    // The hash is handed these counters, so they must exist first; the destructor frees them after
    // the hash for the same reason.
    m_memStats = new kov_mem_stats;
    m_spHash = kov_hash_init(m_memStats, 128, nullptr);
    // A failed hash does not stop construction, so m_spHash can stay null afterwards and needs a
    // test before use.
    if (!m_spHash)
        KOV_ERROR("kov_hash_construct() failed\n");
    // OpenSSL 3 initialises itself once per process; this only makes sure it
    // has happened before the first TLS context. Nothing is cleaned up per
    // object, so start and stop may run many times.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    KOV_DUMP("ssl init\n");
}

// Holds m_csNetwork throughout. The service lets go of the agent channel before the listener is
// deleted, and the host is stopped before the service goes. After StopServer the listener, service
// and network setup are already null, so those steps fall through.
CControlManager::~CControlManager() {
    std::lock_guard lock(m_csNetwork);
    m_bDisconnect = true;
    if (kovMSService)
        kovMSService->DetachAgentChannel();
    if (m_kovListener) {
        m_kovListener->StopChannel();
        delete m_kovListener;
        m_kovListener = nullptr;
    }
    if (kovMSService) {
        kovMSService->StopHost();
        delete kovMSService;
        kovMSService = nullptr;
    }
    delete m_clientFeature;
    m_clientFeature = nullptr;
    delete netSetup;
    netSetup = nullptr;
    delete clientConfig;
    clientConfig = nullptr;
    m_routeSnapshot = nullptr;
    if (m_spHash) {
        kov_hash_free(m_spHash);
        m_spHash = nullptr;
    }
    SPCleanup(true);
    delete m_memStats;
    m_memStats = nullptr;
}

// Returns null when the manager cannot be allocated, so callers have to test the result.
CControlManager* CControlManager::GetInstance() {
    if (!g_controlManager)
        g_controlManager = new (std::nothrow) CControlManager();
    return g_controlManager;
}

void CControlManager::ReleaseInstance() {
    CControlManager* manager = GetInstance();
    // Cleared before the delete, so a driver callback or stopping query arriving during
    // destruction finds null instead of a half-destroyed manager.
    g_controlManager = nullptr;
    delete manager;
}

// ---- Virtual operations of the base ------------------------------------------------

int CControlManager::StartServer() {
    KOV_ERROR("StartServer shouldn't be called here\n");
    return -1;
}

void CControlManager::SetNetworkConfigured(bool configured) {
    m_bNetworkConfigured = configured;
}

int CControlManager::SPSetParameters(int /*type*/, const void* /*data*/, int /*length*/, void* /*callback*/) {
    return 0;
}

bool CControlManager::IsTunnelFallbackAllowed() {
    return true;
}

namespace {

// No tunnel and a tunnel that is not connected both give false, which the two diagnostic
// operations below turn into -1.
bool vpn_connected(CKovMSVpn* vpn) {
    return vpn && vpn->IsConnected();
}

}  // namespace

int CControlManager::IncludeDiagTrafficInTunnel() {
    return WithTunnel(vpn_connected) ? 0 : -1;
}

int CControlManager::ExcludeDiagTrafficFromTunnel() {
    return WithTunnel(vpn_connected) ? 0 : -1;
}

int CControlManager::StartTrafficEnforcement() {
    return 0;
}

int CControlManager::SetTrafficEnforcementApplied() {
    m_bTrafficEnforcementApplied = true;
    return 0;
}

bool CControlManager::IsTrafficEnforcementApplied() {
    return m_bTrafficEnforcementApplied;
}

int CControlManager::ClearTrafficEnforcementApplied() {
    m_bTrafficEnforcementApplied = false;
    return 0;
}

int CControlManager::SetTrafficEnforcementParameters(int /*type*/, const void* /*data*/, int /*length*/) {
    return 0;
}

// The new tunnel is not yet the current one; ReplaceTunnel makes it so. It is given kovMSService
// and so must not outlive it. Null when memory runs out.
CKovMSVpn* CControlManager::CreateIPSecTunnel() {
    return new (std::nothrow) CKovNATTunnelVPN(kovMSService);
}

CKovMSVpn* CControlManager::CreateSSLTunnel() {
    return new (std::nothrow) CKovSslVPN(kovMSService);
}

// ---- Stop -----------------------------------------------------------------------------

void CControlManager::StopServer() {
    // Both channels are stopped while their objects still exist; the deletes wait until the tunnel
    // is down and the driver released.
    if (m_kovListener)
        m_kovListener->StopChannel();
    if (kovMSService)
        kovMSService->StopHost();
    // No tunnel outlives the service it reports to.
    DisconnectVPN();
    ZorRelease();
    if (kovMSService)
        kovMSService->DetachAgentChannel();
    delete m_kovListener;
    m_kovListener = nullptr;
    delete kovMSService;
    kovMSService = nullptr;
    delete netSetup;
    netSetup = nullptr;
    // With this flag false, EnableVIF starts no driver and DisconnectVIF skips its disconnect
    // branch.
    m_bDriverInitialized = false;
}

// ---- Tunnel life ------------------------------------------------------------------------

CKovMSVpn* CControlManager::ReplaceTunnel(CKovMSVpn* vpn) {
    // Worked out before the lock is taken, so the lock covers only the swap. Tunnel and handler
    // change together, so a reader holding m_vpnLock never pairs one tunnel with another's
    // handler. The old tunnel is returned, not deleted; disposing of it is left to the caller. A
    // null vpn clears both.
    VpnPacketHandlerWin10* handler = vpn ? PacketHandlerOf(vpn) : nullptr;
    kovplatform::WriteGuard tunnel_guard(m_vpnLock);
    CKovMSVpn* old = m_vpn;
    m_vpn = vpn;
    m_packetHandler = handler;
    return old;
}

// On "Windows" other than UWP only the started flag is set. Elsewhere the driver is started once,
// and 0 also comes back when it was already started or a precondition is missing, so 0 alone does
// not prove that it runs. After a failure the flag stays unset and the next call tries again.
int CControlManager::EnableVIF() {
    if (IsClientOsWindows() && GetOsType() != KOV_OS_TYPE_UWP) {
        if (kovMSService)
            kovMSService->SetTunnelDriverStarted(true);
        return 0;
    }
    if (m_bDriverInitialized && netSetup && kovMSService && !kovMSService->TunnelDriverStarted()) {
        int result = StartDriver();
        if (result != 0) {
            KOV_ERROR("StartDriver() failed: %d\n", result);
            return -1;
        }
        kovMSService->SetTunnelDriverStarted(true);
        KOV_DEBUG("Virtual interface is started\n");
    }
    return 0;
}

// Makes at most two attempts. If the first gives 5 and the second 0, the result is 0; driver codes
// are only logged, and the caller sees -1 when both fail.
int CControlManager::StartDriver() {
    KOV_DEBUG("Start tunnel driver.\n");
    ZorServiceCallbackTable table{ZOR_CALLBACK_TABLE_MIN_SIZE, 0, &CControlManager::ServiceCallback};
    int result = ZorStart();
    KOV_INFO("Service callback table gets set.\n");
    if (result == 0)
        return 0;
    KOV_ERROR("ZorStartEx() failed with err %d\n", result);
    KOV_DEBUG("reinstall driver succeeded\n");
    result = ZorStartEx(&table);
    if (result == 0)
        return 0;
    KOV_ERROR("ZorStartEx() failed again with error %d\n", result);
    return -1;
}

void CControlManager::DisconnectVIF() {
    if (m_bDriverInitialized && netSetup && kovMSService) {
        int osType = GetOsType();
        // On the two Android types the disconnect runs even if the started flag was never set.
        if (kovMSService->TunnelDriverStarted() || osType == KOV_OS_TYPE_ANDROID || osType == KOV_OS_TYPE_ANDROID_OTHER) {
            DisconnectVPN();
            KOV_DEBUG("DisconnectVPN called\n");
            KOV_DUMP("CControlManager::DisconnectVIF(): SetDriverConnected(false)\n");
            // Only the connected flag is cleared; the started flag stays, so a later EnableVIF
            // does not start the driver again.
            kovMSService->SetTunnelDriverConnected(false);
            kovMSService->SetTunnelState("Disconnected");
        }
    }
    // Done even when the branch above was skipped, so the configuration stays usable but no longer
    // points at a gateway.
    if (clientConfig)
        clientConfig->m_gateway = nullptr;
}

int CControlManager::ServiceCallback(int type) {
    CControlManager* manager = g_controlManager;
    if (!manager) {
        KOV_ERROR("CControlManager::ServiceCallback: pManager is NULL.\n");
        return -1;
    }
    IKovTunnelHost* service = manager->kovMSService;
    if (!service) {
        KOV_ERROR("CControlManager::ServiceCallback: kovMSService is NULL.\n");
        return -1;
    }
    if (type == KOV_VIF_REMOVED) {
        KOV_INFO("VIF Remove callback\n");
        // Removal is only recorded here; the tunnel itself is left alone.
        service->TunnelLocal().interfaceRemoved = true;
        service->TunnelLocal().interfacePresent = false;
        return 0;
    }
    if (type != KOV_VIF_RESTORED) {
        KOV_ERROR("Unknown callback type (%d)\n", type);
        return 0;
    }
    KOV_INFO("VIF Restore callback\n");
    // The state is copied out as plain values, so the tunnel pointer is not used once WithTunnel
    // has returned.
    bool present = false, connected = false, retrying = false;
    manager->WithTunnel([&](CKovMSVpn* vpn) {
        present = vpn != nullptr;
        connected = vpn && vpn->IsConnected();
        retrying = vpn && vpn->IsInRetry();
    });
    // Both branches only log; whatever the tunnel's state, HandleInterfaceRestored below does the
    // work.
    if (connected || retrying) {
        KOV_DEBUG("VIF Restore callback: IsConnected is %d, IsInRetry is %d\n", connected ? 1 : 0,
                  retrying ? 1 : 0);
        KOV_DEBUG("VIF Restore callback: pManager->DisconnectVPN()\n");
        KOV_DEBUG("ServiceCallback: NOT call pManager->DisconnectVIF();\n");
    } else {
        if (!present)
            KOV_DEBUG("ServiceCallback: pVpn is NULL in VIF restore callback.\n");
        KOV_DEBUG("VIF Restore callback: ZorDisconnect();\n");
        KOV_INFO("vpn not connected yet, ignore.\n");
    }
    KOV_DEBUG("HandleResumeCallback calls ProcessServerSleep\n");
    service->HandleInterfaceRestored();
    return 0;
}

// ---- Platform questions ------------------------------------------------------------------

CString CControlManager::GetClientOs() {
    // A type preset in the service wins; without a service or a preset the answer is "WindowsUWP".
    IKovTunnelHost* service = kovMSService;
    if (service && !service->TunnelPredefinedOsType().IsEmpty())
        return service->TunnelPredefinedOsType();
    return CString("WindowsUWP");
}

bool CControlManager::IsClientOsWindows() {
    // Negative means not asked yet. The answer is then kept, so a preset that arrives after the
    // first call is not noticed here. The match is exact: the default "WindowsUWP" gives 0.
    if (m_nClientOsWindows < 0)
        m_nClientOsWindows = GetClientOs() == "Windows" ? 1 : 0;
    return m_nClientOsWindows == 1;
}

const char* CControlManager::GetTunnelStateText() {
    return WithTunnel([](CKovMSVpn* vpn) {
        // Retry is tested first, so a tunnel reporting both retry and connected shows as
        // restoring. The texts are literals and stay valid after WithTunnel returns.
        if (vpn && vpn->IsInRetry())
            return "Restoring VPN Connection";
        if (vpn && vpn->IsConnected())
            return "Connected";
        return "Disconnected";
    });
}

void CControlManager::ClearTunnelErrors() {
    // One lock spans all three texts, so a reader taking it never sees some cleared and others
    // still old.
    std::lock_guard guard(m_failureTextLock);
    m_fallbackReason.Empty();
    m_ipsecFailureReason.Empty();
    m_sslFailureReason.Empty();
}
