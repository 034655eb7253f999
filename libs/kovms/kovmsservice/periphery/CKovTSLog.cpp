// The troubleshooting log's life and its recorded values: construction,
// Init, the resets and the error and authentication records.
#include "periphery/CKovTSLog.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/platform_error.h"
#include "kov_text.h"

namespace {

constexpr char kLocale[] = "en-us;English (United States)";

}  // namespace

// Null arguments become empty texts, so an entry can be built from whatever the caller has.
CKovTSLog::AuthEntry::AuthEntry(const char* m, const char* s) : method(text_or_empty(m)), source(text_or_empty(s)) {}

CKovTSLog::CKovTSLog() = default;

CKovTSLog::~CKovTSLog() {
    FreeJson();
}

// cJSON_Delete accepts null, and the pointer is cleared afterwards, so repeated calls do no harm.
void CKovTSLog::FreeJson() {
    cJSON_Delete(m_pJson);
    m_pJson = nullptr;
}

int64_t CKovTSLog::Now() const {
    return m_clock ? m_clock() : static_cast<int64_t>(time(nullptr));
}

void CKovTSLog::SetClock(Clock clock) {
    std::lock_guard lock(m_lock);
    m_clock = clock;
}

// tm_gmtoff counts seconds east of UTC: 19800 gives 330 for UTC+5:30, and -18000 gives -300 for
// UTC-5. A time that cannot be converted yields 0, the same as UTC itself. The explicit tzset is
// needed because localtime_r is not required to read TZ again.
int kov_time_zone_offset_minutes(int64_t when) {
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    tzset();  // TZ may have changed since the last look
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<int>(local.tm_gmtoff / 60);
}

void CKovTSLog::Init(const char* os, const char* hostId, const char* clientVersion) {
    std::lock_guard lock(m_lock);
    // Must precede Reset, which does nothing in the diagnostics state. Reset takes m_lock again,
    // which works because the lock is recursive.
    m_nState = TSLOG_STATE_TROUBLESHOOTING;
    m_strOs = text_or_empty(os);
    m_strHostId = text_or_empty(hostId);
    m_strClientVersion = text_or_empty(clientVersion);
    m_strLocale = kLocale;
    Reset();
    // Just the two upload copies go; the saved reports they were made from stay. Trouble with one
    // file is logged and the loop moves on to the other, so Init runs to its end.
    for (const char* name : {kPreviousLmxFile, kTroubleshootingLmxFile}) {
        std::string path;
        try {
            path = kov_full_path(name);
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("TSLog: no local folder for %s, error 0x%X: %s\n", name, error.code(), error.what());
            continue;
        }
        // A missing copy is the normal case and is passed over without an error in the log.
        if (access(path.c_str(), F_OK) != 0)
            continue;
        KOV_DEBUG("TSLog: remove file %s\n", name);
        if (unlink(path.c_str()) != 0)
            KOV_ERROR("TSLog: cannot remove %s: %s\n", name, strerror(errno));
    }
    KOV_DEBUG("Time zone GMT offset is %d\n", kov_time_zone_offset_minutes(Now()));
}

// Runs under the caller's lock. The user, host and client texts stay, as they do not depend on the
// error. The MTU returns to its default of 1500, not to 0.
void CKovTSLog::ClearPerErrorMembers() {
    m_strUserComment.Empty();
    m_strErrorStage.Empty();
    m_strError.Empty();
    m_strErrorDetails.Empty();
    m_tErrorTime = 0;
    m_bNetworkAccess = false;
    m_strNetworkType.Empty();
    m_bInternetAccess = false;
    m_bInternalNetwork = false;
    m_bCaptivePortal = false;
    m_strProxyServer.Empty();
    m_bDualStack = false;
    m_bDnsReachable = false;
    m_nNetworkLatency = 0;
    m_nMtu = kDefaultMtu;
    m_strPortalAddress.Empty();
    m_bPortalReachable = false;
    m_bPortalServerCert = false;
    m_strPortalStatus.Empty();
    m_strPortalConfigName.Empty();
    m_bPortalCachedConfig = false;
    m_bPortalConfigRefresh = false;
    m_tPortalLastConnectTime = 0;
    m_portalAuth.clear();
}

void CKovTSLog::Reset() {
    std::lock_guard lock(m_lock);
    // During a diagnostic run m_pJson is the document being filled, so freeing it here would lose
    // the results gathered so far.
    if (m_nState == TSLOG_STATE_DIAGNOSTICS)
        return;
    FreeJson();
    m_nState = TSLOG_STATE_TROUBLESHOOTING;
    ClearPerErrorMembers();
    ResetGatewayInfo();
}

// Takes the lock itself because it is also callable on its own; unlike Reset it does not look at
// the state.
void CKovTSLog::ResetGatewayInfo() {
    std::lock_guard lock(m_lock);
    m_strGwAddress.Empty();
    m_bGwReachable = false;
    m_bGwServerCert = false;
    m_strGwStatus.Empty();
    m_strGwConfigName.Empty();
    m_bGwIpsecEnabled = false;
    m_strGwIpsecFailureReason.Empty();
    m_strGwSslFailureReason.Empty();
    m_strGwFallBackToSsl.Empty();
    m_bGwDlsaEnabled = false;
    m_tGwLogoutTime = 0;
    m_bGwTunnelRenamed = false;
    m_gwAttempted.clear();
    m_gwAuth.clear();
}

void CKovTSLog::SetGeneralErrors(const char* stage, const char* error, const char* details, int64_t time) {
    std::lock_guard lock(m_lock);
    if (!stage || !*stage || !error || !*error)
        return;
    KOV_DEBUG("TSLog: Set error_stage = %s, error = %s\n", stage, error);
    // Compared before the members are overwritten. m_bChanged rises when a different error
    // replaces a recorded one: "A" then "B" sets it, "A" then "A" at another stage does not, and a
    // first record leaves it false. The stage decides only while no error text is recorded. Once
    // true, the flag is not lowered here.
    if (m_nState == TSLOG_STATE_TROUBLESHOOTING && !m_bChanged) {
        if (!m_strError.IsEmpty())
            m_bChanged = m_strError != error;
        else if (!m_strErrorStage.IsEmpty())
            m_bChanged = m_strErrorStage != stage;
    }
    m_strErrorStage = stage;
    m_strError = error;
    m_strErrorDetails = text_or_empty(details);
    m_tErrorTime = time;
}

// The first five are kept and later ones dropped, until Reset clears the list.
void CKovTSLog::AddPortalAuth(const char* method, const char* source) {
    std::lock_guard lock(m_lock);
    if (m_portalAuth.size() < kMaxAuthEntries)
        m_portalAuth.emplace_back(method, source);
}

// Same limit as for the portal, but ResetGatewayInfo alone is enough to empty this list.
void CKovTSLog::AddGatewayAuth(const char* method, const char* source) {
    std::lock_guard lock(m_lock);
    if (m_gwAuth.size() < kMaxAuthEntries)
        m_gwAuth.emplace_back(method, source);
}

// Looks for the extension anywhere in the path and tests ".zip" first, so a path holding both
// gives the zip name. "/tmp/a.tgz" gives "TavroLogs.tgz"; null gives an empty name.
void CKovTSLog::SetDebugLogFileName(const char* path) {
    std::lock_guard lock(m_lock);  // cheap, and a flush may read it meanwhile
    if (path && std::strstr(path, ".zip"))
        m_strDebugLogFileName = "TavroLogs.zip";
    else if (path && std::strstr(path, ".tgz"))
        m_strDebugLogFileName = "TavroLogs.tgz";
    else
        m_strDebugLogFileName.Empty();
}
