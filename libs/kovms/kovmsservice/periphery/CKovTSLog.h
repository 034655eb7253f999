#pragma once
// The troubleshooting log: the state around a failed connection (who, where,
// which network, portal and gateway, which error at which stage), written as
// one JSON document into the local folder. Troubleshooting reports go to
// "kov_qv_trb.log" (the one before to "kov_qv_trb1.log"), their upload copies
// to "kov_qv_trb_lmx.log" and "kov_qv_trb1_lmx.log", and a diagnostic run's
// report to "kov_qv_diag.log".
//
// Every operation takes the object's lock unless noted. The service writes
// the members directly while it holds m_lock (a recursive lock, so that the
// operations can be called while it is held).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CString.h"

struct cJSON;

class CKovTSLog {
public:
    enum TSLogState : int32_t {
        TSLOG_STATE_TROUBLESHOOTING = 1,
        TSLOG_STATE_DIAGNOSTICS = 2,
    };

    // One authentication of the portal or a gateway: method and source.
    struct AuthEntry {
        AuthEntry(const char* method, const char* source);
        CString method;
        CString source;
    };

    static constexpr size_t kMaxAuthEntries = 5;
    static constexpr size_t kMaxAttemptedGateways = 20;  // kept by the writer
    static constexpr int kMaxServers = 10;
    static constexpr int kMaxDisableHistory = 10;
    static constexpr int kDefaultMtu = 1500;

    // The file names in the local folder.
    static constexpr const char* kTroubleshootingFile = "kov_qv_trb.log";
    static constexpr const char* kPreviousFile = "kov_qv_trb1.log";
    static constexpr const char* kTroubleshootingLmxFile = "kov_qv_trb_lmx.log";
    static constexpr const char* kPreviousLmxFile = "kov_qv_trb1_lmx.log";
    static constexpr const char* kDiagnosticsFile = "kov_qv_diag.log";

    CKovTSLog();
    virtual ~CKovTSLog();
    CKovTSLog(const CKovTSLog&) = delete;
    CKovTSLog& operator=(const CKovTSLog&) = delete;

    // State 1, the three texts and the locale; Reset; removes upload copies
    // left by an earlier run. Once, from the service's initialisation.
    void Init(const char* os, const char* hostId, const char* clientVersion);
    // Clears the per-error members (nothing during a diagnostic run).
    void Reset();
    // Clears the gateway members; the gateway location stays.
    void ResetGatewayInfo();
    // Records an error (both stage and error non-empty, else nothing).
    void SetGeneralErrors(const char* stage, const char* error, const char* details, int64_t time);
    // Appends an authentication when fewer than 5 are recorded.
    void AddPortalAuth(const char* method, const char* source);
    void AddGatewayAuth(const char* method, const char* source);

    // Writes the report: troubleshooting (state 1), or the diagnostics
    // report when final in state 2. 0, or -1 when nothing was written.
    int Flush(bool final);
    // Makes the upload copies of the saved reports with the comment; the
    // number made (0, 1 or 2).
    int BeginReportIssue(const char* comment);
    // Starts a diagnostic run's document; 0, or -1 without a document.
    int BeginDiagnostics(const char* comment);
    int EndDiagnostics();

    // A "server_performance" element for the server: its index, or -1.
    int AddServer(const char* name);
    void SetServerPingResult(int index, bool inside, int latency, int jitter, int packetLoss, const char* trace);
    void SetServerDownloadResult(int index, bool inside, int64_t tcpConnectTime, int64_t firstByteTime,
                                 int64_t downloadSize, int64_t downloadSpeed);
    void SetGatewayPerformance(int latency, int jitter, int packetLoss);
    void SetClientState(const char* installHistory, const char* enforcerStatus, bool appTampered,
                        bool jailBroken, int64_t lastHipReportTime, int64_t lastLogoutTime,
                        const char* splitTunnelStatus);
    void AddDisableHistoryEntry(const char* action, int64_t time);
    // "TavroLogs.zip" / "TavroLogs.tgz" by the path's kind, else empty.
    void SetDebugLogFileName(const char* path);

    // The stage of the service's current operation (its own lock).

    // The clock of the reports and the time zone, seconds since 1970
    // (tests set a fixed one; null: the system's).
    using Clock = int64_t (*)();
    void SetClock(Clock clock);

    // ---- members (under m_lock) ----
    std::recursive_mutex m_lock;
    cJSON* m_pJson = nullptr;
    bool m_bChanged = false;
    int32_t m_nState = TSLOG_STATE_TROUBLESHOOTING;
    CString m_strUserName;
    CString m_strHostName;
    CString m_strHostId;
    CString m_strSerialNumber;
    CString m_strOs;
    CString m_strLocale;
    CString m_strClientVersion;
    CString m_strUserComment;
    CString m_strErrorStage;
    CString m_strError;
    CString m_strErrorDetails;
    int64_t m_tErrorTime = 0;
    bool m_bNetworkAccess = false;
    CString m_strNetworkType;
    bool m_bInternetAccess = false;
    bool m_bInternalNetwork = false;
    bool m_bCaptivePortal = false;
    CString m_strProxyServer;
    bool m_bDualStack = false;
    bool m_bDnsReachable = false;
    int32_t m_nNetworkLatency = 0;
    int32_t m_nMtu = kDefaultMtu;
    CString m_strPortalAddress;
    bool m_bPortalReachable = false;
    bool m_bPortalServerCert = false;
    CString m_strPortalStatus;
    CString m_strPortalConfigName;
    bool m_bPortalCachedConfig = false;
    bool m_bPortalConfigRefresh = false;
    int64_t m_tPortalLastConnectTime = 0;
    std::vector<AuthEntry> m_portalAuth;
    CString m_strGwAddress;
    CString m_strGwLocation;
    bool m_bGwReachable = false;
    bool m_bGwServerCert = false;
    CString m_strGwStatus;
    CString m_strGwConfigName;
    bool m_bGwIpsecEnabled = false;
    CString m_strGwIpsecFailureReason;
    CString m_strGwSslFailureReason;
    CString m_strGwFallBackToSsl;
    bool m_bGwDlsaEnabled = false;
    int64_t m_tGwLogoutTime = 0;
    bool m_bGwTunnelRenamed = false;
    std::vector<CString> m_gwAttempted;
    std::vector<AuthEntry> m_gwAuth;
    std::vector<CString> m_diagServers;
    CString m_strDebugLogFileName;

private:
    // With m_lock held.
    void CreateJsonObject();
    void SetTSLogToJsonObject();
    void SetGatewayMembers();
    int SaveJsonObjectToFile(cJSON* document, const char* name);
    int MakeLmxTsReport(const char* source, const char* target);
    int MakeLmxCopies();
    int BackupTsReport();
    void FreeJson();
    void ClearPerErrorMembers();
    cJSON* GetServerEntry(int index);
    cJSON* KovGetJsonObject(cJSON* document, const char* key, bool array);
    void SetJsonNumber(cJSON* document, const char* key, double value);
    int64_t Now() const;

    Clock m_clock = nullptr;
};

// The local time zone's offset from UTC in minutes at the time (seconds
// since 1970): daylight saving time counts only when it is in effect then.
int kov_time_zone_offset_minutes(int64_t time);
