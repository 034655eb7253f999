// The tunnel base: set-up from the configuration, connect, start and stop.
#include "tunnel/CKovMSVpn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/kov_tunnel_agent.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_util.h"
#include "kovplatform/clock.h"
#include "kovplatform/thread.h"

namespace {

// 16 bytes: the IPv4 address (network order) as ::ffff:a.b.c.d.
void map_ipv4(uint32_t address, unsigned char out[16]) {
    std::memset(out, 0, 16);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, &address, 4);
}

// Writes *out only when the text parses. InitAddresses relies on that: it presets 0 and ignores or
// tests the result, so a null, empty or malformed text leaves 0.
bool parse_ipv4(const char* text, uint32_t* out) {
    in_addr address{};
    if (!text || inet_pton(AF_INET, text, &address) != 1)
        return false;
    *out = address.s_addr;
    return true;
}

// The text before any '/' as an IPv6 address; false when it does not parse.
bool parse_ipv6_prefix(const char* text, unsigned char out[16]) {
    // Works on its own copy because the slash is overwritten in place. With "2001:db8::5/64" only
    // "2001:db8::5" is parsed and the prefix length is dropped; a null text becomes an empty one,
    // which does not parse.
    CString host = text ? text : "";
    if (char* slash = std::strchr(host.GetBuffer(), '/'))
        *slash = '\0';
    return inet_pton(AF_INET6, host.c_str(), out) == 1;
}

}  // namespace

// The disconnect flag belongs to the manager, not to one tunnel, so each new tunnel starts by
// clearing it. Both clocks are kept as function pointers.
CKovMSVpn::CKovMSVpn(IKovTunnelHost* service) : m_service(service), m_clock(&kovplatform::monotonic_ms), m_bootClock(&CKovMSVpn::BootClockMs) {
    if (CControlManager* manager = CControlManager::GetInstance())
        manager->m_bDisconnect = false;
}

CKovMSVpn::~CKovMSVpn() {
    // Normally stopped by the monitor already.
    StopProcDrv(this);
    StopProcTunnel(this);
    if (m_hMonitor) {
        // Stop ends the monitor; a tunnel deleted without it still may not
        // leave the thread running on freed members.
        if (m_eDisconnect)
            m_eDisconnect->set();
        if (!m_hMonitor->join(30000))
            KOV_ERROR("Failed to wait for ProcMonitor exit\n");
        m_hMonitor.reset();
    }
    KOV_INFO("VPN is deleted\n");
}

// The gateway's inner address and the client's tunnel addresses.
void CKovMSVpn::InitAddresses(CClientConfig* config, bool has6) {
    // All zero stands for "no inner gateway address". That is what remains when the configured
    // text is empty or does not parse; neither case fails Init.
    std::memset(m_gatewayAddress, 0, sizeof m_gatewayAddress);
    const int osType = g_controlManager ? g_controlManager->GetOsType() : KOV_OS_TYPE_UWP;
    // On iOS, a gateway reached over IPv6 whose connected address is known gets the IPv4 inner
    // address in mapped form, even when m_bIPv6 is set.
    const bool iosMapped = osType == KOV_OS_TYPE_IOS && m_gateway && m_gateway->TunnelUsesIpv6() &&
                           m_gateway->TunnelConnectedAddressKnown();
    if (m_bIPv6 && !iosMapped) {
        if (config->m_strGwAddressIPv6.IsEmpty())
            KOV_DEBUG("Client IP is IPv6 but gateway does not have IPv6 address\n");
        else if (!parse_ipv6_prefix(config->m_strGwAddressIPv6.c_str(), m_gatewayAddress))
            std::memset(m_gatewayAddress, 0, sizeof m_gatewayAddress);
    } else {
        uint32_t gw = 0;
        if (config->m_strGwAddress.IsEmpty())
            KOV_DEBUG("Client IP is IPv4 but gateway does not have IPv4 address\n");
        else if (parse_ipv4(config->m_strGwAddress.c_str(), &gw))
            map_ipv4(gw, m_gatewayAddress);
        if (iosMapped)
            KOV_DEBUG("IPv4_mapped_IPv6 case, use IPv4 internal gateway IP\n");
    }

    // Preset because parse_ipv4 leaves its target alone on failure; without it a second set-up
    // could keep an old address.
    m_clientIPv4 = 0;
    parse_ipv4(config->m_strTunnelIPv4.c_str(), &m_clientIPv4);
    std::memset(m_clientIPv6, 0, sizeof m_clientIPv6);
    if (has6 && !parse_ipv6_prefix(config->m_strTunnelIPv6.c_str(), m_clientIPv6))
        std::memset(m_clientIPv6, 0, sizeof m_clientIPv6);
    // The interface texts are kept exactly as configured, so an IPv6 prefix length that the binary
    // form loses is still there.
    m_strVifIPv4 = config->m_strTunnelIPv4;
    m_strVifIPv6 = config->m_strTunnelIPv6;
}

// The idle time after which the tunnel ends, in seconds.
void CKovMSVpn::InitIdleTimeout(CClientConfig* config) {
    int idle = static_cast<int>(config->m_disconnectOnIdle);
    // The disconnect-on-idle value counts only when it is not zero and either the gateway is
    // recent enough or the service runs on demand. Otherwise the plain configuration timeout is
    // taken.
    const bool useIdle = idle != 0 && ((m_gateway && m_gateway->TunnelKovos101OrLater()) ||
                                       (m_service && m_service->TunnelOnDemand()));
    if (useIdle)
        KOV_DEBUG("disconnect-on-idle timeout is %d\n", idle);
    else
        idle = static_cast<int>(config->m_timeout);
    // Zero means the default of an hour, and anything else below 180 is raised to 180: 0 gives
    // 3600, 60 gives 180, 600 stays 600. A negative value also ends as 180, so the cast to
    // unsigned below cannot wrap.
    if (idle == 0)
        idle = 3600;
    else if (idle < 180)
        idle = 180;
    m_idleTimeout = static_cast<uint64_t>(idle);
    KOV_DEBUG("VPN idle timeout is %d; config timeout is %d\n", idle, static_cast<int>(config->m_timeout));
}

// The events of the tunnel's threads: 0, or -1 when one cannot be made.
int CKovMSVpn::CreateEvents() {
    // Only m_eDisconnect is manual-reset: once set it stays set and stops every wait on it until
    // Start resets it. The others are auto-reset, so a signal releases one waiter and is then
    // gone.
    struct {
        std::unique_ptr<kovplatform::Event>* member;
        const char* name;
        bool manual;
    } const events[] = {
        {&m_eDisconnect, "m_eDisconnect", true},       {&m_eMonitor, "m_eMonitor", false},
        {&m_eSocket, "m_eSocket", false},              {&m_eDataFromDriver, "m_eDataFromDriver", false},
        {&m_eDataFromTunnel, "m_eDataFromTunnel", false}, {&m_eProcDrvQuit, "m_eProcDrvQuit", false},
        {&m_eStopProcDrv, "m_eStopProcDrv", false},    {&m_eProcTunnelQuit, "m_eProcTunnelQuit", false},
        {&m_eStopProcTunnel, "m_eStopProcTunnel", false}, {&m_eNetworkCheck, "m_eNetworkCheck", false},
    };
    for (const auto& e : events) {
        // A failed creation arrives as an exception and is turned into -1 here. Events made before
        // it stay owned by their members and go with the tunnel.
        try {
            e.member->reset(new kovplatform::Event(e.manual ? kovplatform::EventReset::Manual
                                                            : kovplatform::EventReset::Auto));
        } catch (const std::exception&) {
            KOV_ERROR("%s = CreateEvent(NULL, %s, FALSE, NULL) assertion failed with error %d!\n", e.name,
                      e.manual ? "TRUE" : "FALSE", errno);
            return -1;
        }
    }
    return 0;
}

// Prepares what Start needs and returns -1 at the first step that fails, leaving earlier steps in
// the members for Stop and the destructor. The configuration is borrowed, not copied: m_config
// keeps the pointer, so it must outlive the tunnel. CControlManager::SetConfig keeps to that by
// deleting the old tunnel before the old configuration.
int CKovMSVpn::Init(const char* server, const char* user, CClientConfig* config) {
    // A copy: the caller's text goes when its connect returns, and the
    // retry connects to it again later.
    m_gatewayHostText = server ? server : "";
    // Points into m_gatewayHostText, so that string must not change while the pointer is in use. A
    // null server stays null here and is passed on as an empty host by do_connect.
    m_gatewayHost = server ? m_gatewayHostText.c_str() : nullptr;
    kov_strlcpy(m_userName, user ? user : "", sizeof m_userName);
    if (!config) {
        KOV_ERROR("CKovMSVpn::Init: no client configuration\n");
        return -1;
    }
    m_config = config;

    m_mutex.reset(new (std::nothrow) std::recursive_mutex);
    if (!m_mutex) {
        KOV_ERROR("m_mutex = new CKovMutex() assertion failed with error %d!\n", errno);
        return -1;
    }
    m_mutexSend.reset(new (std::nothrow) std::recursive_mutex);
    if (!m_mutexSend) {
        KOV_ERROR("m_mutexSend = new CKovMutex() assertion failed with error %d!\n", errno);
        return -1;
    }

    // Must come before InitAddresses and InitIdleTimeout, which both ask the gateway. It replaces
    // whatever the creator of the tunnel put there.
    m_gateway = config->m_gateway;
    const bool has4 = !config->m_strTunnelIPv4.IsEmpty();
    const bool has6 = !config->m_strTunnelIPv6.IsEmpty();
    // When just one inner address is configured, that one decides the family. With both or
    // neither, the configuration's choice does. An IPv4 address alone therefore gives false even
    // if m_bUseIPv6 is set.
    m_bIPv6 = has4 == has6 ? config->m_bUseIPv6 : has6;

    InitAddresses(config, has6);

    // An all-zero result means the remote host has no usable address, and a tunnel without one is
    // refused before any events are made.
    config->RemoteHost_IP(m_remoteHostAddress);
    static const unsigned char zero[16] = {};
    if (std::memcmp(m_remoteHostAddress, zero, 16) == 0) {
        KOV_ERROR("failed to get remote host ip\n");
        return -1;
    }

    InitIdleTimeout(config);

    // The transport's own part of the set-up. The base version returns -1, so a tunnel without a
    // transport ends here.
    if (SetConfig_priv(config) < 0) {
        KOV_ERROR("SetConfig_priv() failed\n");
        return -1;
    }

    if (kov_frame_path_init(this, config) != 0)
        return -1;

    // Enforced DNS belongs to the "Windows" client only.
    m_bEnforceDns = 0;
    if (g_controlManager && g_controlManager->IsClientOsWindows() && m_service &&
        m_service->TunnelSettingBool("enforce-dns", true) && !config->m_dns.empty()) {
        m_bEnforceDns = 1;
        // The pointers borrow the texts held in config->m_dns, so the loop has to take each entry
        // by reference; pointers into copies would dangle before UpdateDnsServers reads them.
        std::vector<const char*> servers;
        for (const CString& server : config->m_dns)
            servers.push_back(server.c_str());
        m_frames.dnsRequest.UpdateDnsServers(servers.data(), static_cast<uint32_t>(servers.size()));
        m_frames.dnsRequest.initReplyBuffer();
        KOV_DEBUG("EnforceDns is enabled, set %d QV pushed DNS servers\n", static_cast<int>(config->m_dns.size()));
    }

    if (CreateEvents() < 0)
        return -1;
    if (g_controlManager)
        g_controlManager->m_nTunnelKind = m_bSSL == 1 ? KOV_TUNNEL_SSL : KOV_TUNNEL_IPSEC;
    return 0;
}

int CKovMSVpn::do_connect(bool retry) {
    // These values hold only without a service. With one, a retry uses the retry timeout as its
    // connect timeout too, while a first connect has a setting of its own.
    int receiveTimeout = 30, connectTimeout = 5, retryTimeout = 5;
    if (m_service) {
        receiveTimeout = m_service->TunnelReceiveTimeout();
        retryTimeout = m_service->TunnelRetryTimeout();
        connectTimeout = retry ? retryTimeout : m_service->TunnelConnectTimeout();
    }
    int result;
    {
        KovPlainCookie cookie;  // wiped when it goes, whatever the result
        if (m_gateway && !m_gateway->TunnelAuthCookie(cookie))
            KOV_ERROR("Failed to get password.\n");
        result = Connect(m_gatewayHost ? m_gatewayHost : "", m_port, &m_proxy, m_userName, cookie.text,
                         receiveTimeout, connectTimeout, retryTimeout);
    }
    if (result < 0) {
        KOV_INFO("Connecting to %s failed\n", m_gatewayHost ? m_gatewayHost : "");
        return result;
    }
    KOV_DEBUG("tunnel to %s connected\n", m_gatewayHost ? m_gatewayHost : "");
    // Set only after Connect succeeded. ZorUnregister reads this flag to decide whether there is a
    // connection and a network set-up to undo.
    m_connected = 1;
    ZorRegister(this);
    return 0;
}

// Connects, then sets up the interface and starts the monitor in the order the platform needs. A
// failure after the connect returns -1 with the connection still open, and perhaps the monitor
// running, so the caller must call Stop, as the manager does through stop_and_delete.
int CKovMSVpn::Start() {
    CControlManager* manager = g_controlManager;
    const int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
    // A new tunnel has its own socket: the flag of the previous one's close
    // would end the address wait of SetupNetwork at once.
    if (manager)
        manager->m_bTunnelSocketClosed = false;
    // The event is manual-reset: left set by an earlier Stop, it would make each wait in
    // WaitUnlessStopped give up at once.
    if (m_eDisconnect)
        m_eDisconnect->reset();
    // This connect's first keep-alive answer gives the latency.
    m_latencyReported = false;
    m_firstKeepAliveSent = 0;
    if (m_gateway)
        m_gateway->SetPostTunnelLatency(0);
    if (do_connect(false) < 0) {
        KOV_INFO("Start vpn do_connect() failed\n");
        SetFailureText("Connection failed");
        return -1;
    }
    // Connected: the earlier failure is history. Cleared before the monitor
    // starts, so that a reason it reports soon after stays.
    SetFailureText("");
    // Here the platform's keep-alive timer sends the keep-alives; the
    // monitor starts once the interface is up, as on Android.
    const bool here = osType == KOV_OS_TYPE_UWP;
    const bool networkFirst = here || osType == KOV_OS_TYPE_ANDROID || osType == KOV_OS_TYPE_ANDROID_OTHER;
    m_platformKeepAlives = here;
    auto startMonitor = [&]() {
        // The thread works on a bare pointer to this tunnel, which is why Stop and the destructor
        // join it before the members go. A thread that cannot start is reported as false instead
        // of an exception.
        try {
            m_hMonitor = kovplatform::Thread::start(&KovMSVpnProcMonitor, this);
        } catch (const std::exception&) {
            KOV_ERROR("failed to start monitor\n");
            return false;
        }
        return true;
    };
    if (osType == KOV_OS_TYPE_ANDROID || osType == KOV_OS_TYPE_ANDROID_OTHER)
        KOV_DEBUG("android start, setup network first\n");
    // The short-circuit matters: startMonitor runs either here or after SetupNetwork, depending on
    // networkFirst, and never at both places.
    if (!networkFirst && !startMonitor())
        return -1;
    if (!manager || manager->SetupNetwork() < 0) {
        KOV_ERROR("ProcMonitor: SetupNetwork() failed\n");
        SetFailureText("Tunnel interface setup failed");
        return -1;
    }
    if (networkFirst && !startMonitor())
        return -1;
    return 0;
}

// Ends the monitor first and only then takes the connection down, so the thread is normally not
// using the socket when ZorUnregister closes it. It also serves tunnels whose Init or connect
// failed, hence the checks for missing events and threads.
int CKovMSVpn::Stop() {
    CControlManager* manager = g_controlManager;
    // First of all: a connect or retry waiting for the gateway gives up.
    if (m_eDisconnect)
        m_eDisconnect->set();
    if (m_hMonitor) {
        if (m_service)
            m_service->SetTunnelDisconnectFlag(true);
        if (manager)
            manager->m_bDisconnect = true;
        // The thread's own end, not m_eMonitor: that signal may have been
        // taken by someone watching the monitor.
        if (!m_hMonitor->join(30000)) {
            // The monitor may be blocked on the socket and not see the event, so after 30 seconds
            // the socket is closed to wake it and it gets 10 more. DisconnectVPN can thus hold
            // m_csTunnelLife for about 40 seconds.
            if (m_fd >= 0) {
                KOV_DEBUG("Need to close socket to get out from stuck\n");
                Disconnect();
            }
            if (!m_hMonitor->join(10000))
                KOV_ERROR("Failed to wait for ProcMonitor2 exit\n");
            else
                KOV_DEBUG("ProcMonitor quit after socket closed\n");
        }
        // The handle is released only when the thread has really ended. Otherwise it is kept, the
        // service's disconnect flag stays raised, and the destructor waits once more.
        if (m_hMonitor->finished()) {
            m_hMonitor.reset();
            if (m_service)
                m_service->SetTunnelDisconnectFlag(false);
        } else {
            KOV_ERROR("m_hMonitor is still valid\n");
        }
    } else if (manager && manager->GetOsType() == KOV_OS_TYPE_UWP) {
        manager->m_bDisconnect = true;
    }
    KovVpnStatistics s = GetStatistics();
    KOV_DEBUG("tunnel statistics: send bytes(%lld) packets(%lld) errors(%lld) drops(%lld) queue-size(%d), recv "
              "bytes(%lld) packets(%lld) errors(%lld) drops(%lld) queue-size(%d)\n",
              static_cast<long long>(s.bytesSent), static_cast<long long>(s.packetsSent),
              static_cast<long long>(s.incorrectPacketsSent), static_cast<long long>(m_sendDrops.load()), 0,
              static_cast<long long>(s.bytesReceived), static_cast<long long>(s.packetsReceived),
              static_cast<long long>(s.incorrectPacketsReceived), static_cast<long long>(m_recvDrops.load()), 0);
    KOV_DEBUG("do_disconnect is called in VPN stop\n");
    ZorUnregister();
    if (manager)
        manager->m_bDisconnect = false;
    return 0;
}

void CKovMSVpn::ZorUnregister() {
    // Reading and clearing in one atomic step lets only one caller see the connected state, so
    // Disconnect and UnsetNetwork run once per connect even if this method is called again.
    const bool wasConnected = m_connected.exchange(0) != 0;
    kov_frame_path_unregister(this);
    if (wasConnected) {
        Disconnect();
        if (g_controlManager)
            g_controlManager->UnsetNetwork();
    }
    // Set even when the tunnel never connected, so an address wait in SetupNetwork ends. Start
    // clears it for the next tunnel.
    if (g_controlManager)
        g_controlManager->m_bTunnelSocketClosed = true;
}

int CKovMSVpn::Retry() {
    // Brings the interface back after a reconnect. On Android the virtual interface is enabled
    // first; if that fails, the network is still set up, but the result is -1 all the same.
    CControlManager* manager = g_controlManager;
    bool driverFailed = false;
    if (manager && (manager->GetOsType() == KOV_OS_TYPE_ANDROID || manager->GetOsType() == KOV_OS_TYPE_ANDROID_OTHER) &&
        manager->EnableVIF() != 0) {
        KOV_ERROR("EnableVIF() in retry failed\n");
        driverFailed = true;
    }
    if (!manager || manager->SetupNetwork() != 0) {
        KOV_ERROR("Retry SetupNetwork() failed\n");
        return -1;
    }
    return driverFailed ? -1 : 0;
}

void CKovMSVpn::SetFailureText(const char* text) {
    CControlManager* manager = g_controlManager;
    if (!manager)
        return;
    // The SSL text when the current tunnel is a connected SSL tunnel (read
    // without the tunnel lock: the caller is that tunnel or runs under it).
    CKovMSVpn* current = manager->m_vpn;
    const bool ssl = current && current->IsConnected() && current->m_bSSL == 1;
    // ConnectIPSecTunnel takes the same lock and fills in its general text only when the reason is
    // empty, so a more exact reason stored here is the one that stays.
    std::lock_guard guard(manager->m_failureTextLock);
    (ssl ? manager->m_sslFailureReason : manager->m_ipsecFailureReason) = text;
}

// ---- what a tunnel without a transport answers ---------------------------------------

int CKovMSVpn::SetConfig_priv(CClientConfig* /*config*/) {
    KOV_ERROR("CKovMSVpn::SetConfig_priv: no tunnel kind is available\n");
    return -1;
}

int CKovMSVpn::Connect(const char* /*host*/, uint16_t /*port*/, const ProxyParams* /*proxy*/, const char* /*user*/,
                       const char* /*cookie*/, int /*receiveTimeout*/, int /*connectTimeout*/, int /*retryTimeout*/) {
    KOV_ERROR("CKovMSVpn::Connect: no tunnel kind is available\n");
    return -1;
}

int CKovMSVpn::Recv(uint8_t* /*buffer*/, uint32_t /*size*/, const timeval* /*timeout*/) {
    return -1;
}

int CKovMSVpn::Send(const uint8_t* /*data*/, uint32_t /*length*/) {
    return -1;
}

int CKovMSVpn::SendKeepAlive(int /*type*/) {
    return -1;
}

int CKovMSVpn::DecapRecvData(uint8_t* /*packet*/, uint32_t /*length*/, uint8_t** inner, uint32_t* innerLength,
                             int* keepAlive, uint16_t* /*ethertype*/, int* /*code*/) {
    // Each output may be null. Those given are cleared, so a caller finds no inner packet and no
    // keep-alive although the result is 0.
    if (inner)
        *inner = nullptr;
    if (innerLength)
        *innerLength = 0;
    if (keepAlive)
        *keepAlive = 0;
    return 0;
}

KovVpnStatistics CKovMSVpn::GetStatistics() const {
    // Starts from a copy of m_stats and adds the running counters, so reading never changes the
    // totals. Each counter is loaded by itself: with traffic flowing, bytes and packets may differ
    // by a packet that is just being counted.
    KovVpnStatistics stats = m_stats;
    stats.sslTunnel = stats.sslTunnel || m_bSSL == 1;
    stats.incorrectPacketsReceived += m_receiveErrors.load();
    stats.bytesReceived += m_rxBytes.load(std::memory_order_relaxed);
    stats.packetsReceived += m_rxPackets.load(std::memory_order_relaxed);
    stats.bytesSent += m_txBytes.load(std::memory_order_relaxed);
    stats.packetsSent += m_txPackets.load(std::memory_order_relaxed);
    stats.connected = IsConnected();
    stats.restoring = IsInRetry();
    return stats;
}

// Returns 0 when the event came, 1 when the time ran out, and -1 for a stop by the tunnel or the
// agent. Any other outcome of the wait also counts as -1, so callers give up rather than wait on.
int CKovMSVpn::WaitUnlessStopped(kovplatform::Event& event, int ms) {
    IKovTunnelAgent* sink = g_controlManager ? g_controlManager->GetAgentSink() : nullptr;
    // Held as a shared pointer for the whole wait, so the agent's event cannot be destroyed while
    // it is being waited on.
    std::shared_ptr<kovplatform::Event> agentStop = sink ? sink->StopEvent() : nullptr;
    kovplatform::Event* events[3] = {&event, m_eDisconnect.get(), agentStop.get()};
    size_t count = 1;
    // Closes gaps in place, as either stop event may be missing. Without m_eDisconnect, the
    // agent's event moves from slot 2 to slot 1 and count becomes 2. The awaited event keeps slot
    // 0, which the test below depends on.
    for (size_t i = 1; i < 3; ++i)
        if (events[i])
            events[count++] = events[i];
    const int which = kovplatform::wait_any(events, count, ms);
    if (which == 0)
        return 0;
    return which == kovplatform::kWaitTimeout ? 1 : -1;
}
