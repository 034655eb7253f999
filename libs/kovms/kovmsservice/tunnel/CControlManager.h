#pragma once
// The one process-wide object that ties the service to the tunnel: it owns
// the service, the agent channel, the current tunnel and its configuration,
// and the virtual-interface set-up, and answers the platform questions that
// portable code asks.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "COsInfo.h"
#include "CString.h"
#include "kov_hash.h"
#include "kov_mem.h"
#include "kovplatform/locks.h"
#include "kov_os_types.h"
#include "tunnel/kov_split_tunnel.h"

class IKovTunnelHost;
class IKovAgentChannel;
class IKovTunnelGateway;
class IKovTunnelAgent;
class CKovMSVpn;
class CClientConfig;
class CKovNetSetup;
struct KovTunnelPortalSettings;
struct ProxyParams;
class CObjDB;
class VpnPacketHandlerWin10;

// What a gateway's configuration request reports about the client.
struct ClientFeature {
    COsInfo* osInfo;
    CString portal;
    IKovTunnelGateway* gateway;
    CString remoteHost;
    CString user;
    CString preferredIp;
    CString preferredIpv6;
    CString version;
    CString clientIp;
    CString clientIpv6;
    CString serialNumber;
    CString macAddress;
    CString joinedDomain;
    int internalGateway;
    char form[4096];
};

// Tunnel kinds.
enum : int {
    KOV_TUNNEL_NONE = 0,
    KOV_TUNNEL_IPSEC = 1,
    KOV_TUNNEL_SSL = 2,
};

// Service callback types of the virtual-interface driver.
enum : int {
    KOV_VIF_REMOVED = 1,
    KOV_VIF_RESTORED = 2,
};

class CControlManager {
public:
    CControlManager();
    virtual ~CControlManager();
    CControlManager(const CControlManager&) = delete;
    CControlManager& operator=(const CControlManager&) = delete;

    // The instance in g_controlManager, a plain CControlManager made when
    // none exists (null only when it cannot be allocated).
    static CControlManager* GetInstance();
    // Deletes the instance (making one first when none exists) and empties
    // g_controlManager.
    static void ReleaseInstance();

    virtual int SetupNetwork();
    virtual int UnsetNetwork();
    virtual int StartServer();
    // Why the last StartServer failed, as the user is to read it; empty when
    // it did not fail, or when nothing is known beyond the failure.
    virtual std::string StartFailure() const { return std::string(); }
    virtual void SetNetworkConfigured(bool configured);
    virtual int SPInit();
    virtual int SPStart();
    virtual int SPStop();
    virtual int SPCleanup(bool all);
    virtual int SPSetParameters(int type, const void* data, int length, void* callback);
    virtual bool IsTunnelFallbackAllowed();
    virtual int IncludeDiagTrafficInTunnel();
    virtual int ExcludeDiagTrafficFromTunnel();
    virtual int StartTrafficEnforcement();
    virtual int SetTrafficEnforcementApplied();
    virtual bool IsTrafficEnforcementApplied();
    virtual int ClearTrafficEnforcementApplied();
    virtual int SetTrafficEnforcementParameters(int type, const void* data, int length);
    virtual CKovMSVpn* CreateIPSecTunnel();
    virtual CKovMSVpn* CreateSSLTunnel();

    // Stops the agent channel and the service and frees them with the
    // driver-control object and the virtual-interface set-up.
    void StopServer();

    // Tunnel life. SetConfig takes a gateway's configuration answer and
    // connects (ConnectVPN's result, or -1); ConnectVPN creates and starts
    // the tunnel for the current configuration (0 or -1); DisconnectVPN
    // stops and deletes the current tunnel (0). The three run one at a time
    // (m_csTunnelLife); the tunnel and its configuration are swapped only
    // while no packet call uses them. proxy and portal may be null.
    int SetConfig(IKovTunnelGateway* gateway, int callerFlag, const char* remoteHost,
                  const char* remoteHostIPv6, uint16_t port, const ProxyParams* proxy,
                  const char* portalName, const char* answer, const KovTunnelPortalSettings* portal);
    int ConnectVPN();
    int DisconnectVPN();
    // The service's traffic-enforcement type is set on a client OS that
    // enforces it.
    bool IsTrafficEnforcementConfigured();
    // The OS build number of the platform (IPsec needs 15063 or higher).
    uint32_t GetOsBuildNumber();
    // Makes config the current tunnel configuration once no packet call or
    // reader uses the old one, and gives the old one back (the caller
    // deletes it).
    CClientConfig* ReplaceConfig(CClientConfig* config);
    // Makes vpn the current tunnel (null: none) once no packet call uses the
    // old one, and gives the old one back to the caller, who stops and
    // deletes it.
    CKovMSVpn* ReplaceTunnel(CKovMSVpn* vpn);
    // The packet side of the current tunnel (null when it has none), found
    // once when the tunnel is installed. Read under m_vpnLock.
    VpnPacketHandlerWin10* GetVpnPacketHandler() const { return m_packetHandler; }
    int EnableVIF();
    int StartDriver();
    void DisconnectVIF();
    static int ServiceCallback(int type);

    // A new client-feature record (the previous one is freed) for a
    // gateway's configuration request; kept in m_clientFeature. Null when it
    // cannot be made. A null preferred IP is taken as empty.
    ClientFeature* InitClientFeature(IKovTunnelGateway* gateway, const char* remoteHost, const char* portal,
                                     const char* user, const char* preferredIp, const char* preferredIpv6,
                                     const char* clientIp, const char* clientIpv6, bool internal);
    // Writes the record's query text into its form buffer and returns it.
    static const char* BuildClientFeatureQuery(ClientFeature* record);
    // Keeps the tunnel's address texts as the preferred addresses and hands
    // them to the service with the flags that say which of them the gateway
    // lets the client ask for again, for the current gateway's user.
    void SetPreferredIP(bool useIPv4, const char* ipv4, bool useIPv6, const char* ipv6);

    // Platform questions.
    bool IsClientOsWindows();
    CString GetClientOs();
    bool IsIOS() const { return m_osInfo.m_nOsType == KOV_OS_TYPE_IOS; }
    bool IsAndroid() const { return m_osInfo.m_nOsType == KOV_OS_TYPE_ANDROID || m_osInfo.m_nOsType == KOV_OS_TYPE_ANDROID_OTHER;
    }
    int GetOsType() const { return m_osInfo.m_nOsType; }
    int GetOsMajorVersion() const { return m_nOsMajorVersion; }
    // The device's own source address, learned through a UDP socket
    // connected toward an outside address (nothing is sent): the IPv4
    // address (network order) when ipv4 is given, else the 16-byte IPv6
    // address. 0; -1 when both are null; -2 when no socket can be made; -3
    // when the address cannot be learned (the outputs are then unchanged).
    int GetLocalAddress(uint32_t* ipv4, unsigned char* ipv6);
    // The same as texts, each family that is asked for: 1 when at least one
    // was found, 0 when none, -1 when both are null.
    int GetLocalAddress(CString* ipv4, CString* ipv6);

    // ---- split tunnelling by application and domain --------------------------
    // SPInit (virtual, above) builds the tables from the configuration,
    // SPStart records the interface addresses, SPStop and SPCleanup free
    // them. Readers and writers of the tables hold m_csCname.
    //
    // Whether the name is on a domain list: 0 with the list type (in: 9 asks
    // the enforcer-exception lists, anything else the domain lists), a copy
    // of the rule's ports (room for 8) and their count, its index and
    // whether it is a wildcard; -1 otherwise or for a missing output.
    int SPNameMatch(const char* name, int* type, uint16_t* ports, uint32_t* portCount, int* index, int* wildcard);
    // Whether the alias was learned: 0 with its list type and wildcard flag
    // (and the rule's ports, count and index when asked), else -1.
    int SPCNameMatch(const char* alias, int* type, int* wildcard, uint16_t* ports, uint32_t* portCount,
                     int* index);
    // Learns an alias of a name on list type 3, 4 or 9; 0 or -1.
    int SPAddCNAME(const char* alias, int type, int wildcard, int index, uint32_t ttl);
    // Replaces the enforcer-exception lists from a comma-separated list (an
    // empty or unreadable list keeps the old ones).
    void ProcessFqdnEnforcerException(const char* list);
    // Hands the application rules to the enforcer again.
    void SPReapplyAppRules();
    // The hosts table's pairs that match a domain rule, handed to the
    // enforcer as address records; the number of records.
    int SPApplyHostsTable(const std::vector<std::pair<std::string, std::string>>& hosts);

    // ---- the load-balancing tunnel-info exchange ----------------------------
    // The enciphered client information in a zeroed block of 2,048 bytes
    // (tag, then its Base64 text at byte 28): the text's length, or 0.
    int GetEncryptedClientInfo(unsigned char* block);
    // The tunnel-info request for the current configuration in out (2,048
    // bytes): its length, or 0.
    int HandleTunnelRequest(unsigned char* out);
    // Applies a gateway's tunnel-info answer of length bytes to the current
    // configuration and tunnel. A malformed message, a block that does not
    // decipher or an answer that is not a success changes nothing.
    void HandleTunnelResponse(const unsigned char* message, size_t length);
    const char* GetTunnelStateText();
    void ClearTunnelErrors();

    // The plug-in side the service and the tunnels report to (may be null).
    void SetAgentSink(IKovTunnelAgent* sink) { m_agentSink.store(sink); }
    IKovTunnelAgent* GetAgentSink() const { return m_agentSink.load(); }

    COsInfo m_osInfo;
    kov_mem_stats* m_memStats = nullptr;
    bool m_bDriverInitialized = false;
    bool m_bNetworkConfigured = false;
    std::atomic<bool> m_bTunnelSocketClosed{false};
    // The service and its agent channel; both owned, freed by StopServer
    // and the destructor.
    IKovTunnelHost* kovMSService = nullptr;
    IKovAgentChannel* m_kovListener = nullptr;
    // Replaced through ReplaceTunnel, which also keeps m_packetHandler.
    CKovMSVpn* m_vpn = nullptr;
    // Held exclusive while m_vpn is replaced or deleted; the plug-in's
    // packet calls hold it shared while they use the tunnel.
    kovplatform::ReadWriteLock m_vpnLock;
    // Runs use(m_vpn) with m_vpnLock held shared: the tunnel (null when
    // there is none) is neither replaced nor deleted meanwhile. Every reader
    // outside the packet path goes through here; use must not take the lock
    // again.
    template <class Use>
    auto WithTunnel(Use&& use) {
        std::shared_lock guard(m_vpnLock);
        return use(static_cast<CKovMSVpn*>(m_vpn));
    }
    // Runs use(clientConfig) with m_vpnLock held shared: the configuration
    // (null when there is none) is not replaced meanwhile.
    template <class Use>
    auto WithConfig(Use&& use) {
        std::shared_lock guard(m_vpnLock);
        return use(static_cast<CClientConfig*>(clientConfig));
    }
    ClientFeature* m_clientFeature = nullptr;
    // Replaced through ReplaceConfig.
    CClientConfig* clientConfig = nullptr;
    // Held by SetConfig, ConnectVPN and DisconnectVPN: one tunnel life
    // operation at a time.
    std::recursive_mutex m_csTunnelLife;
    // 0 until first asked (then the platform's); a test may set it.
    uint32_t m_nOsBuildNumber = 0;
    CKovNetSetup* netSetup = nullptr;
    void* m_routeSnapshot = nullptr;
    std::recursive_mutex m_csNetwork;
    uint64_t m_reserved1 = 0;
    uint64_t m_reserved2 = ~0ull;
    std::atomic<bool> m_bDisconnect{false};
    int m_bDriverFailed = 0;
    std::atomic<int> m_bNetworkSetUp{0};
    CString m_preferredIp;
    CString m_preferredIpv6;
    IKovTunnelGateway* m_gateway = nullptr;
    std::atomic<bool> m_bFallbackAllowed{true};
    // The three texts below are written by the connect and by a tunnel's
    // monitor thread, and read for the troubleshooting record: under this.
    std::mutex m_failureTextLock;
    CString m_fallbackReason;
    CString m_ipsecFailureReason;
    CString m_sslFailureReason;
    // The connect's IPsec tunnel got no answer from the gateway (under
    // m_csTunnelLife): the SSL tunnel tried next says so when it fails.
    bool m_bIpsecUnanswered = false;
    std::atomic<int> m_nTunnelKind{KOV_TUNNEL_NONE};
    std::recursive_mutex m_csCname;
    bool m_bTrafficEnforcementChanged = false;
    bool m_bTrafficEnforcementApplied = false;
    bool m_bSplitTunnelDomainApp = false;
    kov_hash* m_spHash = nullptr;  // split-tunnel table, 128 buckets
    // The split-tunnel tables (guarded by m_csCname).
    struct SplitTunnelTables {
        // Lower-case single names of both domain lists (256 buckets), made
        // when they hold more than 8 entries; the value: list type, index.
        kov_hash* nameIndex = nullptr;
        std::vector<SPDomainEntry> includeSingle, includeWildcard, excludeSingle, excludeWildcard;
        std::vector<SPDomainEntry> exceptionSingle, exceptionWildcard;
        bool excludeVideo = false;
        bool inForce = false;
        bool includeLists = false;
        SPInterfaceAddresses interfaces{};
        kov_hash* cnames = nullptr;  // learned aliases (1,024 buckets)
        uint32_t includeCnames = 0, excludeCnames = 0, exceptionCnames = 0;
    } m_split;
    // Set by a tunnel's stop for its duration; a connect in progress gives up.
    std::atomic<uint8_t> m_bTunnelStopping{0};
    int m_nOsMajorVersion = 10;

protected:
    // SPInit's steps: the application rules of a list, the domain rules of a
    // list, the single-name index (all with m_csCname held).
    void SPSendAppRules(const char* caller);
    void SPReadDomainRules(const std::vector<CString>& texts, int listType);
    void SPBuildNameIndex();
    // The hosts file's pairs that match a domain rule, to the enforcer.
    void SPReadHostsFile();
    // The domain list of a type and wildcard flag (null for other types).
    std::vector<SPDomainEntry>* SPList(int listType, bool wildcard);

    // One answer entry (Base64 text of length bytes): deciphered, checked and
    // applied; false when nothing changed.
    bool ApplyTunnelInfo(const char* text, size_t length);

    // ConnectVPN's steps: whether an earlier IPsec-to-SSL fail-over is still
    // in force (an expired or unreadable record is cleared); the SSL-only
    // choice (the setting's value in *selection); the user the tunnel
    // connects as and the SSL tunnel's form of it; the IPsec tunnel (0
    // connected, 1 fall back to SSL, -1 fail) and the SSL tunnel (0 or -1).
    bool IPSecFailoverActive();
    bool SslOnlySelected(int* selection);
    CString TunnelUser();
    CString SslTunnelUser(const CString& user);
    int ConnectIPSecTunnel(const CString& server, const CString& user, CClientConfig* config);
    int ConnectSSLTunnel(const CString& server, const CString& user, CClientConfig* config);
    // Whether the user's disconnect stopped the tunnel's start (the connect
    // is cancelled or the agent is stopping): then nothing else is tried.
    bool TunnelStartStopped();
    // The notice that the tunnel fell back to SSL, when the service shows it.
    void NotifySslFallback(CClientConfig* config, bool sslOnly, bool failoverActive);

    // The packet side of a tunnel of this platform, or null.
    virtual VpnPacketHandlerWin10* PacketHandlerOf(CKovMSVpn* /*vpn*/) { return nullptr; }

    std::atomic<IKovTunnelAgent*> m_agentSink{nullptr};
    VpnPacketHandlerWin10* m_packetHandler = nullptr;  // guarded by m_vpnLock
    int m_nClientOsWindows = -1;  // -1 until first asked
};

extern CControlManager* g_controlManager;
