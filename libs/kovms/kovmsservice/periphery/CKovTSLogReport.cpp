// The troubleshooting log's JSON document: its three leading members, and
// the recorded values set on it in the report's order.
#include <cjson/cJSON.h>
#include <openssl/rand.h>

#include <cstdio>
#include <random>
#include <variant>

#include "periphery/CKovTSLog.h"
#include "periphery/kov_json_member.h"
#include "kov_log.h"

namespace {

// A random (version 4) identifier, lower-case, 36 characters.
CString new_report_id() {
    // A failed RAND_bytes call leaves nothing usable in the array, so the fallback overwrites all
    // sixteen bytes; the cast keeps the low eight bits of each value the device returns.
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        KOV_ERROR("TSLog: no random bytes for the report id, using the fallback generator\n");
        std::random_device device;
        for (unsigned char& byte : b)
            byte = static_cast<unsigned char>(device());
    }
    // The version goes into the high four bits and the low four stay random: 0xA7 becomes 0x47, so
    // the third group of the text begins with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, which marks the standard variant: 0xFF becomes 0xBF and 0x12
    // becomes 0x92, so the fourth group begins with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Sixteen bytes give 32 hex digits; with four hyphens and the terminating zero that is exactly
    // 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return CString(text);
}

// An empty text leaves the key out of the report instead of writing an empty value, so a reader
// has to expect the key to be absent.
void set_text_if_any(cJSON* doc, const char* key, const CString& text) {
    if (!text.IsEmpty())
        kov_json_set_string(doc, key, text.c_str());
}

// One recorded value of the report: its key, the log's member and when it
// is written.
struct ReportField {
    // The rule is consulted for texts and times only; set_fields writes a flag or a 32-bit number
    // whatever is given here.
    enum When { Always, IfAny };  // IfAny: a text not empty, a time above 0
    const char* key;
    // A pointer to a member holds no value, so one constant table serves whichever log object
    // set_fields is given. A member of another type needs both a new alternative here and a branch
    // in set_fields.
    std::variant<CString CKovTSLog::*, bool CKovTSLog::*, int32_t CKovTSLog::*, int64_t CKovTSLog::*> member;
    When when = Always;
};

// The values from the client version to the portal's configuration refresh.
const ReportField kStateFields[] = {
    {"qv_version", &CKovTSLog::m_strClientVersion},
    {"user_comment", &CKovTSLog::m_strUserComment, ReportField::IfAny},
    {"error_stage", &CKovTSLog::m_strErrorStage},
    {"error", &CKovTSLog::m_strError},
    {"error_details", &CKovTSLog::m_strErrorDetails, ReportField::IfAny},
    {"error_time", &CKovTSLog::m_tErrorTime},
    {"network_access", &CKovTSLog::m_bNetworkAccess},
    {"network_type", &CKovTSLog::m_strNetworkType, ReportField::IfAny},
    {"internet_access", &CKovTSLog::m_bInternetAccess},
    {"internal_network", &CKovTSLog::m_bInternalNetwork},
    {"captive_portal", &CKovTSLog::m_bCaptivePortal},
    {"proxy_server", &CKovTSLog::m_strProxyServer, ReportField::IfAny},
    {"dual_stack_network", &CKovTSLog::m_bDualStack},
    {"dns_reachable", &CKovTSLog::m_bDnsReachable},
    {"network_latency", &CKovTSLog::m_nNetworkLatency},
    {"qv_mtu", &CKovTSLog::m_nMtu},
    {"portal_address", &CKovTSLog::m_strPortalAddress},
    {"portal_reachable", &CKovTSLog::m_bPortalReachable},
    {"portal_server_cert", &CKovTSLog::m_bPortalServerCert},
    {"portal_status", &CKovTSLog::m_strPortalStatus, ReportField::IfAny},
    {"portal_config_name", &CKovTSLog::m_strPortalConfigName, ReportField::IfAny},
    {"portal_cached_config", &CKovTSLog::m_bPortalCachedConfig},
    {"portal_config_refresh", &CKovTSLog::m_bPortalConfigRefresh},
    {"portal_last_connect_time", &CKovTSLog::m_tPortalLastConnectTime, ReportField::IfAny},
};

// The gateway's values, written only with its address.
const ReportField kGatewayFields[] = {
    {"gw_address", &CKovTSLog::m_strGwAddress},
    {"gw_location", &CKovTSLog::m_strGwLocation, ReportField::IfAny},
    {"gw_reachable", &CKovTSLog::m_bGwReachable},
    {"gw_server_cert", &CKovTSLog::m_bGwServerCert},
    {"gw_status", &CKovTSLog::m_strGwStatus, ReportField::IfAny},
    {"gw_config_name", &CKovTSLog::m_strGwConfigName, ReportField::IfAny},
    {"gw_ipsec_enabled", &CKovTSLog::m_bGwIpsecEnabled},
    {"gw_ipsec_failure_reason", &CKovTSLog::m_strGwIpsecFailureReason, ReportField::IfAny},
    {"gw_ssl_failure_reason", &CKovTSLog::m_strGwSslFailureReason, ReportField::IfAny},
    {"gw_fall_back_to_ssl", &CKovTSLog::m_strGwFallBackToSsl, ReportField::IfAny},
    {"gw_dlsa_enabled", &CKovTSLog::m_bGwDlsaEnabled},
    {"gw_logout_time", &CKovTSLog::m_tGwLogoutTime, ReportField::IfAny},
    {"gw_tunnel_renamed", &CKovTSLog::m_bGwTunnelRenamed},
};

// Rows are set in table order, so moving a row moves its key in a newly created document. N is
// deduced from the table, and a row can be added without touching a count.
template <size_t N>
void set_fields(cJSON* doc, const CKovTSLog& log, const ReportField (&fields)[N]) {
    for (const ReportField& field : fields) {
        const bool always = field.when == ReportField::Always;
        if (auto text = std::get_if<CString CKovTSLog::*>(&field.member)) {
            if (always || !(log.*(*text)).IsEmpty())
                kov_json_set_string(doc, field.key, (log.*(*text)).c_str());
        } else if (auto flag = std::get_if<bool CKovTSLog::*>(&field.member)) {
            kov_json_set_bool(doc, field.key, log.*(*flag));
        } else if (auto number = std::get_if<int32_t CKovTSLog::*>(&field.member)) {
            kov_json_set_number(doc, field.key, log.*(*number));
        } else if (auto time = std::get_if<int64_t CKovTSLog::*>(&field.member)) {
            // A time of 0 or below counts as not recorded under IfAny: m_tGwLogoutTime at 0 gives
            // no "gw_logout_time", while "error_time" is an Always row and is written even as 0.
            if (always || log.*(*time) > 0)
                kov_json_set_number(doc, field.key, static_cast<double>(log.*(*time)));
        }
    }
}

// An empty list leaves the key out altogether. When memory runs out midway, the entries already
// added stay in the array and the rest are dropped, so the report is still written.
void append_auth(cJSON* doc, const char* key, const std::vector<CKovTSLog::AuthEntry>& entries) {
    if (entries.empty())
        return;
    cJSON* array = kov_json_array(doc, key);
    if (!array)
        return;
    for (const CKovTSLog::AuthEntry& entry : entries) {
        cJSON* item = cJSON_CreateObject();
        if (!item)
            return;
        kov_json_set_string(item, "method", entry.method.c_str());
        kov_json_set_string(item, "source", entry.source.c_str());
        // The array takes ownership of the item here, so it is released with the document and must
        // not be deleted separately.
        cJSON_AddItemToArray(array, item);
    }
}

}  // namespace

// Replaces the current document, so pointers into the old one must not be kept. The state has to
// be set beforehand, because it selects "report_type"; BeginDiagnostics does so first. On failure
// m_pJson stays null, which BeginDiagnostics reports as -1. The callers, Flush and
// BeginDiagnostics, hold m_lock.
void CKovTSLog::CreateJsonObject() {
    FreeJson();
    m_pJson = cJSON_CreateObject();
    if (!m_pJson) {
        const char* error = cJSON_GetErrorPtr();
        KOV_ERROR("TSLog: failed to create json object, json_error: %s\n", error ? error : "");
        return;
    }
    // The empty id only reserves the leading place; SetTSLogToJsonObject sets the real one when
    // the report is about to be saved.
    kov_json_set_string(m_pJson, "report_id", "");
    kov_json_set_number(m_pJson, "report_time", static_cast<double>(Now()));
    kov_json_set_string(m_pJson, "report_type",
                        m_nState == TSLOG_STATE_DIAGNOSTICS ? "diagnostics" : "troubleshooting");
}

// Without the array flag this is a plain, case-sensitive lookup, and null just means that the key
// is absent. With it, null means that no array could be had, which is logged. Either way the
// result belongs to the document and must not be freed by the caller.
cJSON* CKovTSLog::KovGetJsonObject(cJSON* document, const char* key, bool array) {
    if (!array)
        return cJSON_GetObjectItemCaseSensitive(document, key);
    cJSON* found = kov_json_array(document, key);
    if (!found) {
        const char* error = cJSON_GetErrorPtr();
        KOV_ERROR("TSLog: failed to create json object, json_error: %s\n", error ? error : "");
    }
    return found;
}

void CKovTSLog::SetJsonNumber(cJSON* document, const char* key, double value) {
    kov_json_set_number(document, key, value);
}

// Fills the document that CreateJsonObject made. Without one it returns quietly, and Flush still
// ends with -1 because SaveJsonObjectToFile rejects a null document.
void CKovTSLog::SetTSLogToJsonObject() {
    cJSON* doc = m_pJson;
    if (!doc)
        return;
    KOV_DEBUG("TSLog: set troubleshooting log to JSON\n");
    // Each call draws a new id, so two saves never share one on purpose. It is kept in a local
    // because the debug log's name below must carry the same id as "report_id".
    CString reportId = new_report_id();
    // One reading of the clock serves both the report time and the time zone offset, so the offset
    // is the one in force at the reported moment, even next to a daylight-saving change.
    int64_t now = Now();
    kov_json_set_string(doc, "report_id", reportId.c_str());
    SetJsonNumber(doc, "report_time", static_cast<double>(now));
    kov_json_set_string(doc, "user_name", m_strUserName.c_str());
    kov_json_set_string(doc, "host_name", m_strHostName.c_str());
    kov_json_set_string(doc, "host_id", m_strHostId.c_str());
    SetJsonNumber(doc, "host_gmt_timeoffset", kov_time_zone_offset_minutes(now));
    set_text_if_any(doc, "serial_number", m_strSerialNumber);
    kov_json_set_string(doc, "os", m_strOs.c_str());
    set_text_if_any(doc, "locale", m_strLocale);
    set_fields(doc, *this, kStateFields);
    append_auth(doc, "portal_auth", m_portalAuth);
    SetGatewayMembers();
    // Only a diagnostic report names a debug log. The id is put in front, so for a file name
    // "debug.log" the value is the 36-character id followed by "_debug.log", which ties the log to
    // this report.
    if (m_nState == TSLOG_STATE_DIAGNOSTICS && !m_strDebugLogFileName.IsEmpty()) {
        CString name = reportId;
        name += "_";
        name += m_strDebugLogFileName;
        kov_json_set_string(doc, "debug_log_file_name", name.c_str());
    }
}

// Uses m_pJson unchecked and relies on SetTSLogToJsonObject having returned early when it is null.
// The address decides only about the table's rows; attempted gateways and authentication entries
// are written without it, so a connection that never settled on a gateway still shows what was
// tried.
void CKovTSLog::SetGatewayMembers() {
    cJSON* doc = m_pJson;
    if (!m_strGwAddress.IsEmpty())
        set_fields(doc, *this, kGatewayFields);
    if (!m_gwAttempted.empty()) {
        if (cJSON* array = KovGetJsonObject(doc, "gw_attempted", true)) {
            for (const CString& name : m_gwAttempted)
                cJSON_AddItemToArray(array, cJSON_CreateString(name.c_str()));
        }
    }
    append_auth(doc, "gw_auth", m_gwAuth);
}
