#pragma once
// The tunnel base: what every tunnel has (gateway, user, counters, events,
// keep-alive and idle bookkeeping, the reason it went down) and the life
// every tunnel goes through: Init, Start (connect, then the virtual
// interface), Stop. The ESP-over-UDP and SSL tunnels fill the transport
// operations.
//
// A monitor thread watches the tunnel (keep-alives, idleness, socket
// events), fails over from IPsec to SSL and retries a dropped tunnel; its
// steps are separate operations here so that they run under an injected
// clock. On this platform the platform's packet calls carry the traffic and
// its keep-alive timer sends the keep-alives: the tunnel counts them and
// their answers (PlatformKeepAliveDue, OnKeepAliveAnswer) and the monitor
// judges from that record; a tunnel it gives up on ends the platform's
// connection with one line naming the gateway.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CString.h"
#include "tunnel/kov_frame_path.h"
#include "kov_esp_numbers.h"
#include "kov_proxy_params.h"
#include "kovplatform/event.h"

class IKovTunnelHost;
class IKovTunnelGateway;
class CClientConfig;
struct timeval;

namespace kovplatform {
class Thread;
}

// Traffic counters of a tunnel and its flags.
struct KovVpnStatistics {
    uint64_t bytesReceived;
    uint64_t packetsReceived;
    uint64_t incorrectPacketsReceived;
    uint64_t bytesSent;
    uint64_t packetsSent;
    uint64_t incorrectPacketsSent;
    bool sslTunnel;
    bool connected;
    bool restoring;
};

// Why a monitored tunnel went down.
enum : int {
    KOV_VPN_QUIT_DISCONNECT = 0,
    KOV_VPN_QUIT_SEND = 1,
    KOV_VPN_QUIT_RECV = 2,
    KOV_VPN_QUIT_NETWORK_CHANGE = 3,
    KOV_VPN_QUIT_IDLE = 4,
    KOV_VPN_QUIT_KEEPALIVE = 5,
    KOV_VPN_QUIT_PACKET_TOO_BIG = 6,
    KOV_VPN_QUIT_GATEWAY_LOGOUT = 7,
};

class CKovMSVpn {
public:
    using Clock = std::function<uint64_t()>;

    explicit CKovMSVpn(IKovTunnelHost* service);
    virtual ~CKovMSVpn();
    CKovMSVpn(const CKovMSVpn&) = delete;
    CKovMSVpn& operator=(const CKovMSVpn&) = delete;

    // Takes the gateway host (kept, not copied), the user name and the
    // configuration; 0 or -1. What it made before a failure stays for the
    // destructor.
    virtual int Init(const char* server, const char* user, CClientConfig* config);
    // Connects and sets up the virtual interface; 0 or -1.
    virtual int Start();
    // Takes the tunnel down; 0.
    virtual int Stop();

    // ---- what the tunnel kinds fill in ---------------------------------------
    // Takes port, keys, URL and proxy from the configuration; negative on failure.
    virtual int SetConfig_priv(CClientConfig* config);
    // Opens the tunnel: negative on failure, -2 when a retry cannot succeed,
    // -3 when the route is not ready.
    virtual int Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user,
                        const char* cookie, int receiveTimeout, int connectTimeout, int retryTimeout);
    virtual void Disconnect() {}
    // One tunnel packet: its length, 0 for nothing, negative on failure.
    // Without a time-out the call waits for data.
    virtual int Recv(uint8_t* buffer, uint32_t size, const timeval* timeout);
    virtual int Send(const uint8_t* data, uint32_t length);
    virtual int SendKeepAlive(int type);
    // Bytes of tunnel header in front of an outgoing IP packet.
    virtual uint32_t GetHeaderLength() const { return 0; }
    // Unwraps a received tunnel packet. *innerLength 0: dropped. The
    // keep-alive flag marks the reply to an own keep-alive; the code is set
    // for a gateway command only.
    virtual int DecapRecvData(uint8_t* packet, uint32_t length, uint8_t** inner, uint32_t* innerLength,
                              int* keepAlive, uint16_t* ethertype, int* code);
    // Writes the header in front of the packet (which lies right after the
    // header space in buffer) and encrypts in place; the frame starts at
    // buffer. Negative on failure.
    virtual int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length,
                              uint8_t* buffer, uint32_t capacity, bool ipv6) {
        (void)packet, (void)length, (void)frame, (void)frame_length, (void)buffer, (void)capacity, (void)ipv6;
        return -1;
    }
    // Sets count outbound sequence numbers aside, in the order the frames
    // will be sent (see EncapSendNumbered); none (count 0) for a tunnel
    // whose frames carry no numbers, or that cannot send.
    virtual kov_esp_numbers ReserveSendNumbers(uint32_t count) {
        (void)count;
        return {};
    }
    // EncapSendData with the number numbers.first + index, set aside by
    // ReserveSendNumbers; with none set aside, EncapSendData as it is.
    virtual int EncapSendNumbered(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length,
                                  uint8_t* buffer, uint32_t capacity, bool ipv6, const kov_esp_numbers& numbers,
                                  uint32_t index) {
        (void)numbers, (void)index;
        return EncapSendData(packet, length, frame, frame_length, buffer, capacity, ipv6);
    }
    // 1 for a tunnel carried in a stream (SSL), 0 for datagrams.
    virtual int IsStreamTunnel() { return 1; }
    virtual int SendTunnelRequest() { return -1; }
    // The last connect sent its tries and the gateway answered none of them
    // (a path that drops the tunnel's datagrams, say).
    virtual bool ConnectUnanswered() const { return false; }

    // ---- the life of a connection ------------------------------------------
    // Connects through Connect with the service's time-outs and the gateway's
    // cookie (wiped afterwards); the Connect result.
    int do_connect(bool retry);
    // Disconnects a connected tunnel and unsets the network.
    void ZorUnregister();
    // The control manager's SetupNetwork again after a retry; 0 or -1.
    int Retry();

    // ---- the monitor ---------------------------------------------------------
    // The keep-alive and idleness check of one monitor tick (all times in
    // clock milliseconds): 0 go on (or idle, with m_idleTimedOut set), 1
    // reconnect, -1 keep-alives unanswered (an on-demand client's disconnect
    // message then says so). The three activity stamps are synchronised to
    // now when the clock went back.
    int CheckTimeout(uint64_t lastKeepAliveAnswer, uint64_t& lastKeepAliveSent, uint64_t& lastReceive,
                     uint64_t& lastActivitySend, uint64_t& outstanding, uint64_t& downtime);
    // The quit reason text, the failure text and the service's event-log
    // line of a quit reason; socketClosed picks the closed-socket variant
    // of reason 2.
    void SetQuitReason(int reason, bool socketClosed = false);
    // An on-demand client keeps text as the service's disconnect message
    // (what the user is told about the end); otherwise nothing changes.
    void SetOnDemandDisconnectMessage(const char* text);
    // An on-demand client's agent is told that the tunnel ended for
    // idleness (a notification of the gateway-failed kind).
    void TellAgentOfIdleEnd();
    // After a quit: records the IPsec-to-SSL fail-over when its conditions
    // hold; true when it did.
    bool CheckFailover(uint64_t outstanding, int failoverHours);
    // Whether a tunnel that went down for the quit reason is retried.
    bool ShouldRetry(int quitReason, uint64_t downtime, bool failedOver);
    // The retry of a dropped tunnel; true when the tunnel is back.
    bool RetryTunnel(uint64_t downtimeAtDrop, bool& disconnected);
    // Reads what waits on the socket (the socket-driven path): 1 or more
    // keeps reading (a packet or keep-alive answer was processed), 0 back to
    // waiting, negative ends the tunnel (-2 socket closed, -3 packet too big,
    // -4 gateway logout). A keep-alive answer sets *lastKeepAliveAnswer, a
    // packet that counts as traffic *lastReceive (clock ticks).
    virtual int RecvFromSocket(uint64_t* lastKeepAliveAnswer, uint64_t* lastReceive);
    // Most socket reads of one wake-up: the monitor looks at its events
    // between batches, so a flood of packets cannot keep it from a stop.
    static constexpr int kSocketReadBatch = 64;
    // The monitor's loop, run by its thread.
    int ProcMonitor();

    // ---- the platform's keep-alives (this platform) --------------------------
    // A keep-alive tick of the platform: true when a keep-alive is to go now.
    // Each tick counts one keep-alive; a keep-alive still unanswered at the
    // next tick is outstanding. None goes while the tunnel is retried, nor
    // once the limit of outstanding ones is reached (the monitor ends the
    // tunnel then).
    bool PlatformKeepAliveDue();
    // The tunnel has started: a connect whose handshake got no keep-alive
    // answer (the TLS tunnel's) sends its first keep-alive now rather than
    // one timer interval later, so that its answer gives the post-tunnel
    // latency the connect waits for.
    void SendStartKeepAlive();
    // The answer to an own keep-alive arrived: the record is reset, and the
    // first answer of a connect gives the gateway its post-tunnel latency and
    // sets the service's keep-alive echo event.
    void OnKeepAliveAnswer();
    // Traffic through the tunnel, for the idleness rule.
    void OnTrafficReceived() { m_lastReceiveTicks = Now(); }
    void OnTrafficSent() { m_lastActivitySend = Now(); }
    // Keep-alives sent since the last answer whose answer is overdue.
    uint64_t PlatformOutstanding() const;
    // Waits for event up to ms: 0 when it was signalled, 1 on time-out, -1
    // when the tunnel is being stopped or the agent's stop event is set.
    int WaitUnlessStopped(kovplatform::Event& event, int ms);
    // The one line that ends the platform's connection when the monitor gives
    // the tunnel up: the gateway and why.
    virtual std::string EndOfTunnelText() const;

    // The clock the monitor and retry read (milliseconds, monotonic; it
    // stands still while the system is suspended). Setting it sets the boot
    // clock to the same, so that an injected clock sees no suspend.
    void SetClock(Clock clock) {
        m_clock = std::move(clock);
        m_bootClock = m_clock;
    }
    // The clock that runs on while the system is suspended (CLOCK_BOOTTIME):
    // when it ran ahead of the tunnel's clock, the system slept.
    void SetBootClock(Clock clock) { m_bootClock = std::move(clock); }
    static uint64_t BootClockMs();
    // The retry's waits: between network checks (0: 30 s on mobiles, else
    // 6 s) and after a failed attempt (milliseconds).
    int m_retryNetworkWaitMs = 0;
    int m_retryAttemptWaitMs = 2000;
    uint64_t Now() const { return m_clock(); }

    bool IsConnected() const { return m_connected.load() != 0; }
    bool IsInRetry() const { return m_retrying.load() != 0; }
    KovVpnStatistics GetStatistics() const;

    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_retrying{0};
    KovVpnStatistics m_stats{};
    IKovTunnelGateway* m_gateway = nullptr;
    CString m_strVifIPv4;
    CString m_strVifIPv6;

    // ---- the tunnel's record ---------------------------------------------
    ProxyParams m_proxy{};
    std::atomic<int64_t> m_sendDrops{0}, m_recvDrops{0}, m_tooBig{0};
    // Datagrams that failed to unwrap (the fail-over rule counts them).
    std::atomic<uint64_t> m_receiveErrors{0};
    // What the platform's packet calls carried (keep-alives included).
    std::atomic<uint64_t> m_rxBytes{0}, m_rxPackets{0}, m_txBytes{0}, m_txPackets{0};
    uint32_t m_bSSL = 0;
    std::atomic<uint32_t> m_idleTimedOut{0};
    uint16_t m_port = 0;
    unsigned char m_gatewayAddress[16] = {};   // in-tunnel gateway, IPv4 mapped
    uint32_t m_clientIPv4 = 0;                 // network order
    unsigned char m_clientIPv6[16] = {};
    unsigned char m_remoteHostAddress[16] = {};  // outer gateway address, IPv4 mapped
    int m_fd = -1;
    const char* m_gatewayHost = nullptr;
    char m_userName[1024] = {};
    char m_quitReasonText[256] = {};
    uint64_t m_keepAliveInterval = 10;  // seconds
    uint64_t m_keepAliveLimit = 5;
    uint64_t m_idleTimeout = 3600;      // seconds
    std::unique_ptr<kovplatform::Event> m_eDisconnect, m_eMonitor, m_eSocket, m_eDataFromDriver, m_eDataFromTunnel,
        m_eProcDrvQuit, m_eStopProcDrv, m_eProcTunnelQuit, m_eStopProcTunnel, m_eNetworkCheck;
    std::unique_ptr<kovplatform::Thread> m_hMonitor;
    std::unique_ptr<std::recursive_mutex> m_mutex, m_mutexSend;
    std::atomic<int> m_quitReason{KOV_VPN_QUIT_DISCONNECT};
    std::atomic<uint64_t> m_lastActivitySend{0};
    // The platform's keep-alive record (clock ticks; see PlatformKeepAliveDue).
    std::atomic<uint64_t> m_lastReceiveTicks{0}, m_lastKeepAliveAnswerTicks{0}, m_lastKeepAliveSentTicks{0};
    std::atomic<uint64_t> m_keepAliveTicksUnanswered{0};
    // The platform's timer sends the keep-alives; the monitor only judges.
    bool m_platformKeepAlives = false;
    bool m_bIPv6 = false;
    std::atomic<int> m_keepAliveRequest{0};
    std::atomic<uint64_t> m_firstKeepAliveSent{0};
    // The post-tunnel latency of this connect was given to the gateway.
    std::atomic<bool> m_latencyReported{false};
    std::atomic<uint32_t> m_keepAliveAnswers{0};
    int m_bEnforceDns = 0;
    std::atomic<bool> m_bAdminLogout{false};
    CClientConfig* m_config = nullptr;  // not owned

    // The frame path of a driver's virtual adapter: queues, driver
    // registration, DHCP server, DNS parsers.
    KovFramePath m_frames;
    IKovTunnelHost* GetService() const { return m_service; }

protected:
    // The failure text of the control manager that this tunnel reports to.
    void SetFailureText(const char* text);
    // Ends the monitor: stops what runs and disconnects through the service.
    void EndMonitor(bool retried, bool retryDisconnected);
    // The driver-side and tunnel-side threads of the frame path (not on this
    // platform): 0 when both run, else the quit reason of the one that
    // could not start.
    virtual int StartFrameThreads();
    void StopFrameThreads(const char* before);
    // The monitor's wait: the index of the event, the socket counting as
    // m_eSocket in its place; kovplatform::kWaitTimeout after a second.
    int WaitMonitorEvent();
    // What the socket event brings: -1 to go on waiting, else a quit reason.
    int MonitorSocketEvent(uint64_t& outstanding, uint64_t& lastKeepAliveAnswer, uint64_t& lastReceive,
                           bool& socketClosed);

    // What the monitor's wait tracks across its events.
    struct MonitorWait {
        uint64_t lastKeepAliveSent = 0, lastKeepAliveAnswer = 0, lastReceive = 0, lastActivitySend = 0;
        uint64_t outstanding = 0, downtime = 0;
        bool haveDowntime = false, socketClosed = false;
    };
    void PrepareMonitor();
    void RequestFirstKeepAlive();
    int WaitForMonitorQuit(int startFailure, MonitorWait& wait);
    int MonitorTimeoutCheck(MonitorWait& wait);

    // The steps of Init.
    void InitAddresses(CClientConfig* config, bool has6);
    void InitIdleTimeout(CClientConfig* config);
    int CreateEvents();

    // One retry of a dropped tunnel (CKovMSVpnRetry.cpp).
    struct RetryRun {
        uint64_t start = 0;  // tunnel clock
        uint64_t downtimeAtDrop = 0;
        uint64_t slept = 0;        // time the system was suspended since the start
        int64_t awakeOffset = 0;   // boot clock less tunnel clock at the last look
        uint64_t grace = 0, retryTimeout = 0;  // milliseconds
        uint64_t firstWaitEnd = 0;
        int attempt = 0;
        int osType = 0;
        bool iosFirstTookLong = false;
        bool setupFailedOnce = false;
        bool disconnected = false;
        uint64_t Downtime(uint64_t now) const { return downtimeAtDrop + (now - start) + slept; }
    };
    bool RetrySlept(RetryRun& run);
    bool RetryOverGrace(RetryRun& run, const char* end);
    void RetryWaitForWakeUp(RetryRun& run);
    int RetryWaitForNetwork(RetryRun& run);
    int RetryAfterFailure(RetryRun& run, int result, uint64_t attemptStart);
    int RetryRestore(RetryRun& run);

    IKovTunnelHost* m_service;
    Clock m_clock;
    Clock m_bootClock;
    int m_failoverHours = 0;
    CString m_gatewayHostText;  // what m_gatewayHost points to
};

// The monitor thread's entry.
unsigned long KovMSVpnProcMonitor(void* vpn);
