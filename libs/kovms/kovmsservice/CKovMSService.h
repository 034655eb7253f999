#pragma once
// The service object: the centre of the client. One per started plug-in,
// created by the control manager's start as a CKovMSServiceWin10, brought up
// by Init, stopped by StopServer and deleted by the control manager's stop.
//
// Lock order where more than one is held: the request lock, then the gateway
// lock. The state lock, the agent send lock, the user-switch lock and the
// event-log lock are each taken alone.
#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CKovRequestLock.h"
#include "CServerImpl.h"
#include "CKovTSLog.h"
#include "COsInfo.h"
#include "CString.h"
#include "kov_mem.h"
#include "kov_network_kind.h"
#include "kov_saml_state.h"
#include "kov_thread.h"
#include "kovplatform/event.h"

class CAgentRegConf;
class CKovGatewayList;
class CKovGateway;
class CKovHipCollect;
class CKovPortalCfg;
class CKovListener;
class CObjDB;
class CTranslate;
struct kov_obj;

// Sizes of the fixed text members.
inline constexpr size_t KOV_CLIENT_VERSION_SIZE = 256;
inline constexpr size_t KOV_COMPUTER_NAME_SIZE = 256;
inline constexpr size_t KOV_COMPUTER_NAME_ENCODED_SIZE = 768;
inline constexpr size_t KOV_USER_NAME_ENCODED_SIZE = 3840;
inline constexpr size_t KOV_USER_NAME_RAW_SIZE = 1280;
inline constexpr size_t KOV_DOMAIN_SIZE = 768;
inline constexpr size_t KOV_PRE_USER_NAME_SIZE = 768;
inline constexpr size_t KOV_RESPONSE_MSG_SIZE = 3072;
inline constexpr size_t KOV_STATE_TEXT_MAX = 127;
inline constexpr size_t KOV_EVENT_LOG_LINE_SIZE = 2048;
inline constexpr size_t KOV_EVENT_LOG_BUFFER_SIZE = 10240;
inline constexpr long KOV_EVENT_LOG_MAX_SIZE = 2097152;
inline constexpr int KOV_EVENT_LOG_FLUSH_MS = 500;
inline constexpr int KOV_EVENT_LOG_CHECK_EVERY = 1000;  // flushes between size checks
inline constexpr int KOV_THREAD_STOP_WAIT_MS = 60000;  // StopThreads' polling bound
inline constexpr int KOV_GRACE_PERIOD_MAX = 600;
inline constexpr size_t KOV_DEM_USER_ID_PLAIN_MAX = 1023;

// VPN status values reported to the plug-in.
enum : int {
    QV_VPN_STATUS_DISCONNECTED = 0,
    QV_VPN_STATUS_CONNECTED = 1,
};

// Traffic-enforcement types ("traffic-enforcement" setting).
enum : int {
    KOV_TRAFFIC_ENFORCEMENT_NONE = 0,
    KOV_TRAFFIC_ENFORCEMENT_TUNNEL_ADDRESS = 1,
    KOV_TRAFFIC_ENFORCEMENT_TCP_UDP = 2,
    KOV_TRAFFIC_ENFORCEMENT_ALL = 3,
};

class CKovMSService : public CServerImpl {
public:
    ~CKovMSService() override;

    // ---- Virtual operations ----------------------------------------------
    virtual CString GetLastError() const;
    // code is not used; context and detail go to the troubleshooting record.
    virtual void SetLastError(const char* text, int code, const char* context, const char* detail);
    virtual void SetLocalSystemError(int code);
    virtual CString GetPreferredIP() const;
    virtual CString GetPreferredIPv6() const;
    virtual bool IsOsMajorVersionBelow6() const;
    virtual bool IsVPNConnected();
    virtual bool IsInRetry();
    virtual void SetNetworkDiscoverEvent();

    virtual int Init();
    virtual void StopServer();

    virtual void SetDriverConnected(bool connected);
    virtual int SetProductVersion() = 0;
    virtual int PrelogonHandleUserLogin() = 0;
    virtual int GetPrelogonStatus() = 0;
    virtual bool IsNetworkDiscoverReady();
    virtual int ProcessSoftwareUpgrade(const char* commandLine) = 0;
    virtual int ProcessServerStatus(int socket, CObjDB* request);
    virtual int ProcessServerUpgrade(int socket, CObjDB* request) = 0;
    virtual bool IsFileExist(const char* fullPath) = 0;
    virtual int GetNetworkType() = 0;
    virtual void StopCaptivePortalDetection();
    virtual int GetMobileNetworkType();
    virtual const char* GetUdid();
    virtual void HandleGetHostByNameError(const char* host) = 0;
    virtual CString ExpandVpnEventCommand(const char* command);
    virtual int RunVpnEventCommand(CString& command) = 0;
    virtual bool IsScepCertUsed() const { return m_bScepCertUsed; }
    virtual CString GetSerialNumber();
    // status: QV_VPN_STATUS_*; flag is not used by this platform.
    virtual void SetVpnStatus(int status, int flag);
    virtual void RemoveSsoCache() {}
    virtual CString GetNsUpdateDomain() { return CString(); }
    virtual int UpdatePrelogonStateForSSO(int state) { return state; }
    virtual int ExportClientCert();
    virtual int GetPolicyForClient();
    virtual int SavePrelogon();
    virtual int WaitForNextDiscovery();
    virtual CString RetrieveHostId();
    virtual void OverrideConnectMethod() {}
    virtual int IsNetworkAvailable() { return 1; }
    virtual int ScepInit() { return 0; }

    // ---- Agent replies -----------------------------------------------------
    // Builds the reply of the kind and sends it to the agent; -1 when refused
    // in headless mode, else the delivery's result (0 when nothing went).
    virtual int SendResponseToClient(int socket, int kind, CKovGateway* gateway = nullptr);
    // Reply kind 11: asks the agent for credentials.
    int SendUserCredentialRequest();

    // ==== The agent conversation: replies, requests, credentials ==========
    int SendResponseToClientReal(int socket, int kind, CKovGateway* gateway, int osType);
    virtual void AddServerCertErrorsToResponse(kov_obj* root);
    // The reply text of the kind without delivering it (null stats: the
    // service's); empty when it cannot be built.
    std::string BuildResponseText(int kind, CKovGateway* gateway);
    // Writes a copy of a text the service exchanged with the agent to the
    // named file in the diagnostics folder at log level 6 and above, with
    // every secret masked.
    virtual void WriteDebugFile(const char* name, const char* text, size_t length);
    // The network-discover-ready event is signalled.
    bool IsNetworkDiscoverReadyEvent() const;
    // The reply's elements of one kind (after the common ones).
    using AddSubtreeFn = std::function<bool(const char* name, const char* text, std::string& error)>;
    void AddKindElements(kov_obj* root, int kind, CKovGateway* gateway, const CString& gatewayStatus,
                         const AddSubtreeFn& addSubtree);
    void AddHipElements(kov_obj* root, const AddSubtreeFn& addSubtree);
    // Frames and enciphers the text onto the agent's socket; 0 or -1.
    int SendResponseOnSocket(int socket, int kind, std::string& text);

    // Control requests.
    void ProcessSetDebug(CObjDB* request);
    int ProcessServerConnect(int socket);
    int ProcessServerStop(int socket, CObjDB* request);
    int ProcessServerDisconnect(int socket);
    int ProcessServerHello(int socket);
    int ProcessServerFedMandate(CObjDB* request);
    virtual int ProcessServerSwitchOff();
    void ProcessSetConfig(CObjDB* request);
    void ProcessMdmConfirm(CObjDB* request);
    int ProcessServerExit(int socket);
    int ProcessServerRefreshConifguration(int socket);
    int ProcessServerPortalCertificateVerification(int socket);
    void ResetServer(const char* reason);
    int NetworkRediscoverGateways();
    void SetMdmAddress(const char* address);
    bool IsNetworkDiscoverSet();
    void SetGatewayCCUserName(bool flag, const char* name);
    void SetPreviousSwitchOffMsgChecked(bool flag);
    static char* GetXmlElementText(CObjDB* request, const char* name, char* buffer, size_t size);

    // User credentials and passwords.
    void UpdateUserCredential(CObjDB* request);
    void UpdateSavedCredential();
    void UpdateTempSavedGatewayCredential();
    int SetPassword(const char* password);
    int SetPassword(const char* password, unsigned char* buffer, int* length);
    int SetSavedPassword(const char* password);
    int SetSsoPassword(const char* password);
    // The clear text of a password slot (empty when none); a secret.
    std::string GetPasswordText() const;
    std::string GetSavedPasswordText() const;
    std::string GetTempSavedGatewayPasswordText() const;
    CString GetGatewayPassword() const { return m_strGatewayPassword; }

    // Gateway credential, challenge and cancel.
    virtual int HandleGatewayChallenge(CKovGateway* gateway, int kind);
    int ProcessServerInvalidGatewayCredential(int socket, CObjDB* request);
    int ProcessServerChallenge(int socket, CObjDB* request);
    int ProcessServerCancelGatewayLogin(int socket, CObjDB* request);

    // Manual gateway selection.
    void ProcessManualSetGateway(CObjDB* request, const char* gateway, bool takeLock, bool resetSaml);
    int NotifyGatewayFailed(const char* type, const char* name, const char* error, const char* extra);

    // HIP, disable-agent and client-certificate import requests.
    int ProcessServerHip(int socket);
    int ProcessServerDisableAgent(CObjDB* request);
    // fromPlugin: the request was built by the plug-in itself, so its path
    // may lie outside the state directory.
    int ProcessServerImportClientCert(int socket, CObjDB* request, bool fromPlugin = false);
    void AddDisableHistory();
    void CheckAgentDisableLog();
    void UpdateDisableQv(int value);
    void UpdateDisableQvSetting(int value);

    // Connection control.
    virtual void Disconnect(bool byUser, const char* reason);
    virtual void SetPreferredIP(bool writeIPv4, const char* ipv4, bool writeIPv6, const char* ipv6,
                                const char* user, const char* gateway);
    int PostTunnelHandling();
    bool NeedToDoDiscoveryWithNewConfig();
    bool NeedTransparentlyUpgradeQvClient();
    struct VersionCache {
        int product[4] = {0, 0, 0, 0};
        int result = 0;
    };
    static int CompareClientVersion(const char* version, const char* productVersion, VersionCache* cache);
    void CheckTransparentUpgrade();
    void ResetCCUsed();

    // Neighbouring operations the conversation calls; the portal, tunnel
    // rename and quarantine code fills them in.
    virtual int ProcessServerPortal(int socket, CObjDB* request, int source);
    virtual int ProcessPortalLogin(int socket, int flag1, int flag2, int flag3);
    virtual int getPortalConfigAndRediscoverIfChanged();
    virtual void UpdateStateAfterDiscovery() {}
    virtual void PostTunnelRenameHandling(int /*socket*/, bool /*gracePeriod*/, bool /*preserve*/) {}
    virtual void QuitPreserveTunnelMonitoring() { m_bPreserveTunnel = false; }
    virtual void TransparentUpgrade() {}
    bool IsInPreserveTunnel() const { return m_bPreserveTunnel; }
    bool IsUsingSso() const { return m_bUseSso; }
    bool IsPortalCasAuth() const { return m_bPortalCasAuth; }


    // ---- Control requests --------------------------------------------------
    // The device slept or resumed (sleep request, driver resume callback).
    virtual int ProcessServerSleep(int socket, CObjDB* request);

    // ---- Initialisation ----------------------------------------------------
    int CheckPrelogon();

    // ---- Worker threads, state, last error and stop --------------------------
    int StartThreads();
    // The caller holds the request lock; it is left while the threads end.
    int StopThreads();
    int SetState(const char* state);
    CString GetState() const;
    void SetDriverStarted(bool started);
    bool IsDriverStarted() const { return m_bDriverStarted.load(); }
    bool IsDriverConnected() const { return m_bDriverConnected.load(); }
    void EnableLifeTime(bool enable);
    // Starts the lifetime thread (the work after a tunnel came up); 0 or -1.
    int StartLifeTimeThread();
    static unsigned long LifeTimeThread(void* service);
    // Encodes text into buffer (size bytes); false when it does not fit.
    bool UrlEncode(const char* text, char* buffer, size_t size);
    // Raises the network-discover serial number and resets the last user
    // switch time, under the gateway lock.
    void RaiseNetworkDiscoverSN();
    int GetNetworkDiscoverSN();
    // Bound of StopThreads' first polling round (tests shorten it).
    void SetThreadStopWaitMs(int ms) { m_nThreadStopWaitMs = ms; }
    // Threads of the service raise the counter on entry and lower it on exit.
    void EnterWorkerThread() { m_nRunningThreads.fetch_add(1); }
    void LeaveWorkerThread() { m_nRunningThreads.fetch_sub(1); }
    long GetRunningThreadCount() const { return m_nRunningThreads.load(); }

    // ---- Event log ---------------------------------------------------------
    void LogEventInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogEventError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void CheckEventLogFile();
    static unsigned long EventLogThread(void* service);
    void UpdateEventLog();
    // Process-wide paths of the event log and its older file.
    static std::string GetEventLogPath();
    static std::string GetEventLogOldPath();

    // ---- DEM settings, modern-standby wait, physical address ---------------
    int AES256CBC_EncryDecryString(bool encrypt, const unsigned char* in, int length,
                                   unsigned char* out, int* outLength, int outSize);
    void ReadDemUserId();
    void UpdateDemUserId(const char* user, const char* domain, const char* tenantId,
                         const char* subTenantId);
    int UpdateDemAgent();
    void RefreshDemAgentSettings();
    void UpdateDemFromPortalPrelogin(CObjDB* reply);
    int ProcessServerDemEnable(int socket, CObjDB* request);
    int ProcessServerDemDisable(int socket, CObjDB* request);
    bool IsDemAgentEnabled();
    void UpdateDemTunnelSetting(bool connected);
    void UpdateTunnelStatusForDem(const char* status);
    void WaitForModernWakeup();
    void RefreshPhysicalIPv4();
    void CheckLmxRegistrar(CObjDB* request);
    CString GetDemUserName() const { return m_strDemUserName; }
    CString GetDemDomain() const { return m_strDemDomain; }
    CString GetDemTenantId() const { return m_strDemTenantId; }
    CString GetDemSubTenantId() const { return m_strDemSubTenantId; }
    // The cc-id in clear (empty when none).
    CString GetDemCcId() const;
    void SetDemCcId(const char* ccId);
    uint32_t GetPrimaryPhysicalIPv4() const { return m_nPrimaryPhysicalIPv4.load(); }

    // ---- User switch and RDP grace period ------------------------------------
    void SetLastUserSwitchTime();
    bool IsTunnelRenameNeededforRDP(const uint64_t* record);
    bool IsTunnelGatewayInExtList();
    bool IsInRDPGracePeriod(bool checkOnly);
    int64_t GetLastUserSwitchTime();
    void SetGracePeriod(int seconds) { m_nGracePeriod = seconds; }
    void SetPrelogonRenameTimeout(int seconds) { m_nPrelogonRenameTimeout = seconds; }
    void SetPreviousSwitchOffMsg(bool set) { SetPreviousSwitchOffMsgChecked(set); }
    bool GetPreviousSwitchOffMsg() const { return m_bPreviousSwitchOffMsg; }

    // ---- Portal configuration access -------------------------------------
    CString GetConfigAttrValue(const char* name, const char* defaultValue);
    bool GetConfigAttrValueBool(const char* name, bool defaultValue);
    int GetConfigAttrValueInteger(const char* name, int defaultValue);
    // Takes over a new configuration (deleting the old one).
    void SetPortalConfig(CKovPortalCfg* cfg);
    CKovPortalCfg* GetPortalConfig() const { return m_portalCfg; }

    // ---- Disable state and client history -----------------------------------
    bool IsDisabled();
    void LoadDisableHistory(const char* history);
    void CheckInstallHistory();

    // ---- Accessors -------------------------------------------------------
    void SetThreadsQuitEvent();
    bool IsUserJustLoginInPrelogon();
    bool IsUserJustLogoffInPrelogon();
    bool IsUserJustLoginOrLogoffInPrelogon();
    bool IsInPrelogon();
    const char* GetUserName() const { return m_userName; }
    const char* GetUserNameRaw() const { return m_userNameRaw; }
    const char* GetDomainName() const { return m_domainName; }
    const char* GetDomainNameRaw() const { return m_domainNameRaw; }
    const char* GetComputerName() const { return m_computerNameEncoded; }
    const char* GetComputerNameEscaped() const { return m_computerName; }
    void SetUserName(const char* userName);
    void SetPreUsername(const char* name);
    void SetPreUsernameRaw(const char* name);
    const char* GetPreUsername() const { return m_preUsername; }
    const char* GetOsVersion() const { return m_osInfo.m_strOsText.c_str(); }
    int GetOsVersionLength() const { return m_osInfo.m_strOsText.GetLength(); }
    CString GetProductVersion() const { return m_strProductVersion; }
    const char* GetClientVersion() const { return m_clientVersion; }
    bool IsServiceOnly() const { return m_bServiceOnly; }
    CKovListener* GetListener() const { return m_listener.load(); }
    void SetListener(CKovListener* listener) { m_listener.store(listener); }
    void SetResponseMsg(const char* message);
    int GetPortalStatus() const { return m_nPortalStatus.load(); }
    void SetGatewayUser(const char* user, int userType);
    bool IsExternalNetwork() const;
    bool IsInternalNetwork() const;
    void SetHipReportQuitEvent();
    void ResetHipReportQuitEvent();
    static bool IsAuthCookieEmpty(const char* cookie);
    CString GetHostId() const { return m_strHostId; }
    bool IsHeadlessMode() const { return m_bHeadless; }
    void SetCurrentStage(const char* stage) { m_tsLog.SetCurrentStage(stage); }
    bool IsOnDemand() const { return m_bOnDemand.load(); }
    bool IsPrelogonEnabled() const { return m_bPrelogonEnabled; }
    const char* GetConnectMethod() const;
    CString GetDefaultBrowser(bool flag);
    void RefreshConnTimoutForInternal();
    int GetInternalConnectTimeout() const { return m_nInternalConnectTimeout; }
    CString GetUserAgent() const { return m_strUserAgent; }
    CString GetMacText() const { return m_strMac; }
    const unsigned char* GetMacBytes() const { return m_mac; }
    CString GetPredefinedOsType() const { return m_strPredefinedOsType; }
    CString GetDemAgent() const { return m_strDemAgent; }
    CKovTSLog& GetTSLog() { return m_tsLog; }
    CAgentRegConf* GetAgentRegConf() const { return m_agentRegConf; }
    CKovGatewayList* GetGatewayList() const { return m_gwList; }
    CKovHipCollect* GetHipCollect() const { return m_hipCollect; }
    CKovRequestLock& GetRequestLock() { return m_csRequest; }
    kov_mem_stats* GetMemStats() const { return m_memStats; }
    bool IsServiceRunning() const { return m_bServiceRunning.load() != 0; }
    int GetNetworkTypeValue() const { return m_dwNetworkType.load(); }
    void SetNetworkTypeValue(int type) { m_dwNetworkType.store(type); }
    int GetLocalSystemError() const { return m_nLocalSystemError.load(); }
    bool IsLifeTimeEnabled() const { return m_bLifeTimeEnabled.load(); }
    bool IsTroubleshootingActive() const { return m_bTroubleshootingActive.load(); }
    void SetTroubleshootingActive(bool active) { m_bTroubleshootingActive = active; }
    int GetVpnStatus() const { return m_dwVpnStatus.load(); }

    // Settings read by Init.
    struct InitSettings {
        bool serviceOnly = false;
        bool rsaAuthApi = false;
        bool headless = false;
        CString predefinedOsType;
        bool useProxy = true;
        CString extKeyUsageOidPrelogon;
        CString extKeyUsageOid;
        int stopOnKerberosFail = 0;
        bool preferIpv6 = true;
        int portalTimeout = 5;
        int connectTimeout = 5;
        int receiveTimeout = 30;
        int splitTunnelOption = 0;
        bool fipsModeRequired = false;
        CString preferredIp;
        CString preferredIpv6;
        CString reservedIpv4;
        CString reservedIpv6;
        int64_t lastHipSendTime = 0;
        int64_t lastLogoutTime = 0;
        bool onDemand = false;
        int trafficEnforcement = KOV_TRAFFIC_ENFORCEMENT_NONE;
        bool ssoForceDisabled = false;
    };
    const InitSettings& GetInitSettings() const { return m_settings; }

    // The service's events (null until Init).
    kovplatform::Event* m_hGatewayLoginCancelEvent = nullptr;
    kovplatform::Event* m_hNetworkDiscoverEvent = nullptr;
    kovplatform::Event* m_hHipReportReadyEvent = nullptr;
    kovplatform::Event* m_hNetworkDiscoverReadyEvent = nullptr;
    kovplatform::Event* m_hChallengeEvent = nullptr;
    kovplatform::Event* m_hDebugLevelThreadEvent = nullptr;
    kovplatform::Event* m_hThreadsQuitEvent = nullptr;
    kovplatform::Event* m_hVpnEventQuitEvent = nullptr;
    kovplatform::Event* m_hExitLifeTimeThreadEvent = nullptr;
    kovplatform::Event* m_hLifeTimeThreadDoneEvent = nullptr;
    kovplatform::Event* m_hPrelogonThreadQuitEvent = nullptr;
    kovplatform::Event* m_hPrelogonThreadFinishEvent = nullptr;
    kovplatform::Event* m_wakeupEvent = nullptr;
    kovplatform::Event* m_hStopSendHipReportEvent = nullptr;
    kovplatform::Event* m_hRdpGracePeriodMonitorThreadQuitEvent = nullptr;
    kovplatform::Event* m_hPreserveTunnelThreadQuitEvent = nullptr;
    kovplatform::Event* m_hNetworkChangeEvent = nullptr;
    kovplatform::Event* m_hFedMandateEvent = nullptr;
    kovplatform::Event* m_hFedMandateCancelEvent = nullptr;
    kovplatform::Event* m_hEventCaptivePortalDetection = nullptr;
    kovplatform::Event* m_hEventNotificationTimer = nullptr;
    kovplatform::Event* m_hMFAQuitEvent = nullptr;
    kovplatform::Event* m_hUserPrelogonEvent = nullptr;
    kovplatform::Event* m_diagDiscoverDoneEvent = nullptr;
    kovplatform::Event* m_stopDiagEvent = nullptr;
    kovplatform::Event* m_diagQuitEvent = nullptr;
    kovplatform::Event* m_debugLogEvent = nullptr;
    kovplatform::Event* m_hModernStandbyWakeup = nullptr;
    kovplatform::Event* m_eventLogQuit = nullptr;
    kovplatform::Event* m_hKeepAliveEchoEvent = nullptr;

    // Worker thread handles (null when there is no thread). Only the side
    // that joins a thread closes its handle.
    kov_thread_handle m_hNetworkDiscover = nullptr;
    kov_thread_handle m_hHipReport = nullptr;
    kov_thread_handle m_hNetworkMonitor = nullptr;
    kov_thread_handle m_hNotificationTimer = nullptr;
    kov_thread_handle m_hCaptivePortal = nullptr;
    kov_thread_handle m_hMFAMonitor = nullptr;
    kov_thread_handle m_hEventLogThread = nullptr;
    kov_thread_handle m_hDebugLevelThread = nullptr;

    // Body of the worker threads (their own behaviour is built elsewhere).
    static unsigned long NetworkDiscoverThread(void* service);
    static unsigned long HipReportThread(void* service);
    static unsigned long NetworkMonitorThread(void* service);
    // Notification timer and captive-portal detection; 0 when started or
    // not needed.
    int CreateNotificationTimer();
    int StartCaptivePortalDetection();

protected:
    CKovMSService();

    // Init's steps.
    void ReadInitSettings();
    void CreatePseudoMacAddress();
    int CreateInitEvents();

    // Joins a worker thread and closes its handle, logging while it lingers.
    void JoinAndCloseThread(kov_thread_handle& handle, const char* name, int boundMs);
    // Waits until the running-thread counter is 0; logs when the bound
    // passes and goes on waiting.
    void WaitForThreadCounter(int boundMs);
    // Writes one event-log line of the kind ("Info " / "Error").
    void WriteEventLogLine(bool error, const char* format, va_list args);
    void CloseEventLogFile();
    void FlushEventLog();
    // Opens the event log for appending and gives it the stream buffer.
    bool OpenEventLogFileLocked();
    void JoinLifeTimeThreads(int boundMs);

    // ---- identity ----
    CString m_strHostId{"invalid-host-id"};
    char m_clientVersion[KOV_CLIENT_VERSION_SIZE] = {};
    CString m_strProductVersion;
    CString m_strProductCode;
    CString m_strVersion{"0.0.0-0"};
    COsInfo m_osInfo;
    char m_computerName[KOV_COMPUTER_NAME_SIZE] = {};
    char m_computerNameEncoded[KOV_COMPUTER_NAME_ENCODED_SIZE] = {};
    CString m_strUserAgent;
    CString m_strMac;
    unsigned char m_mac[6] = {};

    // ---- user ----
    char m_userName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_userNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_domainName[KOV_DOMAIN_SIZE] = {};
    char m_domainNameRaw[KOV_DOMAIN_SIZE] = {};
    char m_preUsername[KOV_PRE_USER_NAME_SIZE] = {};
    char m_preUsernameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_responseMsg[KOV_RESPONSE_MSG_SIZE] = {};
    char m_gatewayUser[KOV_USER_NAME_RAW_SIZE] = {};
    int m_nGatewayUserType = 0;

    // ---- state ----
    mutable std::mutex m_csState;
    CString m_strState;
    mutable std::mutex m_csLastError;
    CString m_strLastError;
    std::atomic<int> m_nPortalStatus{0};
    int m_nManualGatewayState = 0;
    std::atomic<int> m_bServiceRunning{1};
    std::atomic<int> m_dwNetworkType{KOV_NETWORK_EXTERNAL};
    int m_nIPv6NetworkResult = 0;
    std::atomic<bool> m_bDriverStarted{false};
    std::atomic<bool> m_bDriverConnected{false};
    std::atomic<int> m_nLocalSystemError{0};
    std::atomic<int> m_dwVpnStatus{QV_VPN_STATUS_DISCONNECTED};
    std::atomic<bool> m_bTroubleshootingActive{false};
    bool m_bScepCertUsed = false;

    // ---- settings ----
    InitSettings m_settings;
    bool m_bServiceOnly = false;
    bool m_bHeadless = false;
    CString m_strPredefinedOsType;
    std::atomic<bool> m_bOnDemand{false};
    bool m_bPrelogonEnabled = false;
    bool m_bConnectPrelogonThenOnDemand = false;
    bool m_bPortalPreferIpv6 = true;
    bool m_bOverrideCcUserName = false;
    int m_nInternalConnectTimeout = 5;
    int m_nRetryTimeout = 5;
    CString m_strPrelogonPortal;
    CString m_strPrelogonValue;

    // ---- owned objects ----
    CAgentRegConf* m_agentRegConf = nullptr;
    CKovGatewayList* m_gwList = nullptr;
    CKovHipCollect* m_hipCollect = nullptr;
    CKovPortalCfg* m_portalCfg = nullptr;
    CKovTSLog m_tsLog;
    std::atomic<CKovListener*> m_listener{nullptr};
    kov_mem_stats* m_memStats = nullptr;

    // ---- threads ----
    std::atomic<long> m_nRunningThreads{0};
    int m_nNetworkDiscoverSN = 0;  // under m_csGateway
    int m_nThreadStopWaitMs = KOV_THREAD_STOP_WAIT_MS;
    std::mutex m_csLifeTime;                     // guards the two lifetime handles
    kov_thread_handle m_hLifeTime = nullptr;     // the armed lifetime thread
    kov_thread_handle m_hLifeTimeEnded = nullptr;  // one that expired, still to be joined
    std::atomic<bool> m_bLifeTimeEnabled{false};

    // ---- ciphers (keyed with the program's passphrase) ----
    std::unique_ptr<CTranslate> m_translatePassword;
    std::unique_ptr<CTranslate> m_translateCookie;
    std::unique_ptr<CTranslate> m_translateChannel;

    // ---- locks ----
    CKovRequestLock m_csRequest;
    std::recursive_mutex m_csGateway;
    std::recursive_mutex m_csAgentSend;
    std::mutex m_csUserSwitch;

    // ---- event log ----
    std::mutex m_csEventLog;
    std::atomic<FILE*> m_eventLogFile{nullptr};  // replaced under m_csEventLog
    std::unique_ptr<char[]> m_eventLogBuffer;  // the stream's buffer
    int m_nEventLogPending = 0;   // under m_csEventLog
    unsigned m_nEventLogFlushes = 0;

    // ---- DEM ----
    CString m_strDemUserName;
    CString m_strDemDomain;
    CString m_strDemTenantId;
    CString m_strDemSubTenantId;
    std::string m_demCcIdCipher;  // the cc-id, enciphered
    CString m_strDemAgent;
    CString m_strDemVersion;
    CString m_strDemReportedVersion;
    bool m_bDemNotification = true;
    bool m_bTenantPresent = false;
    std::atomic<uint32_t> m_nPrimaryPhysicalIPv4{0};

    // ---- user switch ----
    std::atomic<int64_t> m_tLastUserSwitchTime{0};  // set under m_csUserSwitch, reset under m_csGateway
    CString m_strSwitchedUser;
    int m_nGracePeriod = 0;
    int m_nPrelogonRenameTimeout = 0;
    bool m_bPreviousSwitchOffMsg = false;
    uint64_t m_rdpRecord[2] = {0, 0};
    bool m_bRdpRecordSet = false;

public:
    // ==== The agent conversation's state ====================================
    // Reply state (most is read without the request lock, as the replies'
    // kind-specific part runs outside it).
    CString m_strMustShowError;
    bool m_bMustShowLevelInfo = false;
    CString m_strPendingPortalError;
    int m_nPortalConfigVersion = 0;
    std::atomic<int64_t> m_tConnectTime{0};
    unsigned m_nConnectMode = 0;
    bool m_bPortalInvalid = false;
    int m_nPasswdExpireDays = 0;
    bool m_bCheckVersion = false;
    CString m_strPortal;
    CString m_strMdmAddress;
    CString m_strMdmHostName;
    bool m_bMdmEnrolled = false;
    std::atomic<bool> m_bDiscoveryComplete{false};
    CString m_strManualGateway;
    bool m_bGatewayStatus = false;
    bool m_bUseSso = false;
    bool m_bPortalKerberos = false;
    bool m_bPortalClientCert = false;  // "autosubmit" of the user_credential reply
    CString m_strPortalCcUserName;
    bool m_bPortalCasAuth = false;
    KovSamlState m_saml;              // the portal's SAML or CAS login
    int m_nCasAuthStatus = KOV_SAML_NOT_SAML;
    bool m_bCasCredential = false;
    KovAuthPrompt m_portalAuth;
    KovAuthPrompt m_gatewayAuth;
    bool m_bGatewayCert = false;
    bool m_bGatewayCertCompanion = false;
    CString m_strCurrentGateway;
    bool bUseCCUserGateway = false;
    char ccUserNameGateway[256] = {};
    bool m_bUpgradeBlocked = false;
    bool m_bLmxLog = false;
    std::atomic<bool> m_bRefreshInProgress{false};
    bool m_bClientNeedsUpgrade = false;
    bool m_bPortalConfigChanged = false;  // set by the configuration refresh
    unsigned char m_disablePasscodeDigest[16] = {};
    CString m_strChallengeMsg;
    CString m_strUpgradeVersion;
    CString m_strHttpsRequest;  // secret
    bool m_bPreserveTunnel = false;
    uint64_t m_tPreserveTunnelStart = 0;
    int m_nPreserveTunnelTimeout = 0;
    CString m_strImportStatus;
    CString m_strGatewayFailedName;
    CString m_strGatewayFailedType;
    CString m_strGatewayFailedError;
    CString m_strChangePasswordStatus;
    bool m_bFipsInitOk = true;
    int m_nReportStatus = 0;
    int m_nReportProgress = 0;
    int m_nDiagStatus = 0;
    int m_nDiagProgress = 0;
    CString m_strDiagError;
    bool m_bDemInstalledByPolicy = false;
    CString m_strDemInstallMode;
    CString m_strDemOnOffTime;
    int m_nServerCertError = 0;
    bool m_bClientCertRequired = false;  // the portal's pre-login asked for one

    // Control requests.
    std::atomic<bool> m_bUserDisconnected{false};
    bool m_bStatusReplySkip = false;
    bool m_bUseSslTunnel = false;
    CString m_strPreferredGateway;
    CString m_strPreferredGatewayAddress;
    int prefergatewaysource = 0;
    std::atomic<bool> bJustResumed{false};
    std::atomic<bool> m_bSuspended{false};
    std::atomic<bool> m_bRedoDiscovery{false};
    std::atomic<bool> m_bNetworkDiscoveryInProgress{false};
    bool m_bExit = false;

    // Credentials (sizes: login user name 1280, domain 256).
    std::vector<unsigned char> m_passwordSlot;   // enciphered; empty = none
    std::vector<unsigned char> m_savedPasswordSlot;
    std::vector<unsigned char> m_tempSavedGatewayPasswordSlot;
    std::vector<unsigned char> m_ssoPasswordSlot;
    CString m_strGatewayPassword;  // secret: URL-encoded
    char m_savedUserNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_savedUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_savedDomainRaw[256] = {};
    char m_savedDomain[KOV_DOMAIN_SIZE] = {};
    char m_tempSavedUserNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_tempSavedUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_tempSavedDomainRaw[256] = {};
    char m_tempSavedDomain[KOV_DOMAIN_SIZE] = {};

    // Gateway challenge.
    std::atomic<bool> m_bGatewayChallenge{false};
    std::atomic<bool> m_bManualGatewayChallenge{false};
    bool m_bPrelogonRenameAuthFail = false;
    bool m_bKeepGatewayUserForChallenge = false;
    std::atomic<bool> m_bPortalChallengeInProgress{false};
    std::atomic<int> m_bPortalChallengePending{0};
    bool m_bTunnelRenameInProgress = false;
    CString m_strGatewayToken;
    CString m_strNewPassword;  // secret
    bool m_bNewPassword = false;

    // Manual gateway.
    int m_nUserProfileType = 2;
    bool m_bManualGatewayChallengeNeeded = false;
    bool m_bQuarantined = false;
    CString m_strProxyHost;

    // Connection control.
    bool m_bTunnelUp = false;
    char m_szDisconnectMsg[256] = {};
    CString m_strChosenCertName{"kov-none-cert-selected"};
    bool m_bClientCertUsed = false;
    bool m_bTransparentUpgradeDone = false;
    VersionCache m_versionCache;
};
