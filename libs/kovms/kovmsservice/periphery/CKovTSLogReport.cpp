// The troubleshooting log's JSON document: its three leading members, and
// the recorded values set on it in the report's order.
#include <cjson/cJSON.h>
#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "CKovTSLog.h"
#include "kov_json_member.h"
#include "kov_log.h"

namespace {

// A random (version 4) identifier, lower-case, 36 characters.
CString new_report_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        KOV_ERROR("TSLog: no random bytes for the report id, using the fallback generator\n");
        std::random_device device;
        for (unsigned char& byte : b)
            byte = static_cast<unsigned char>(device());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return CString(text);
}

void set_text_if_any(cJSON* doc, const char* key, const CString& text) {
    if (!text.IsEmpty())
        kov_json_set_string(doc, key, text.c_str());
}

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
        cJSON_AddItemToArray(array, item);
    }
}

}  // namespace

void CKovTSLog::CreateJsonObject() {
    FreeJson();
    m_pJson = cJSON_CreateObject();
    if (!m_pJson) {
        const char* error = cJSON_GetErrorPtr();
        KOV_ERROR("TSLog: failed to create json object, json_error: %s\n", error ? error : "");
        return;
    }
    kov_json_set_string(m_pJson, "report_id", "");
    kov_json_set_number(m_pJson, "report_time", static_cast<double>(Now()));
    kov_json_set_string(m_pJson, "report_type",
                        m_nState == TSLOG_STATE_DIAGNOSTICS ? "diagnostics" : "troubleshooting");
}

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

void CKovTSLog::SetTSLogToJsonObject() {
    cJSON* doc = m_pJson;
    if (!doc)
        return;
    KOV_DEBUG("TSLog: set troubleshooting log to JSON\n");
    CString reportId = new_report_id();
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
    kov_json_set_string(doc, "qv_version", m_strClientVersion.c_str());
    set_text_if_any(doc, "user_comment", m_strUserComment);
    kov_json_set_string(doc, "error_stage", m_strErrorStage.c_str());
    kov_json_set_string(doc, "error", m_strError.c_str());
    set_text_if_any(doc, "error_details", m_strErrorDetails);
    SetJsonNumber(doc, "error_time", static_cast<double>(m_tErrorTime));
    kov_json_set_bool(doc, "network_access", m_bNetworkAccess);
    set_text_if_any(doc, "network_type", m_strNetworkType);
    kov_json_set_bool(doc, "internet_access", m_bInternetAccess);
    kov_json_set_bool(doc, "internal_network", m_bInternalNetwork);
    kov_json_set_bool(doc, "captive_portal", m_bCaptivePortal);
    set_text_if_any(doc, "proxy_server", m_strProxyServer);
    kov_json_set_bool(doc, "dual_stack_network", m_bDualStack);
    kov_json_set_bool(doc, "dns_reachable", m_bDnsReachable);
    SetJsonNumber(doc, "network_latency", m_nNetworkLatency);
    SetJsonNumber(doc, "qv_mtu", m_nMtu);
    kov_json_set_string(doc, "portal_address", m_strPortalAddress.c_str());
    kov_json_set_bool(doc, "portal_reachable", m_bPortalReachable);
    kov_json_set_bool(doc, "portal_server_cert", m_bPortalServerCert);
    set_text_if_any(doc, "portal_status", m_strPortalStatus);
    set_text_if_any(doc, "portal_config_name", m_strPortalConfigName);
    kov_json_set_bool(doc, "portal_cached_config", m_bPortalCachedConfig);
    kov_json_set_bool(doc, "portal_config_refresh", m_bPortalConfigRefresh);
    if (m_tPortalLastConnectTime > 0)
        SetJsonNumber(doc, "portal_last_connect_time", static_cast<double>(m_tPortalLastConnectTime));
    append_auth(doc, "portal_auth", m_portalAuth);
    SetGatewayMembers();
    if (m_nState == TSLOG_STATE_DIAGNOSTICS && !m_strDebugLogFileName.IsEmpty()) {
        CString name = reportId;
        name += "_";
        name += m_strDebugLogFileName;
        kov_json_set_string(doc, "debug_log_file_name", name.c_str());
    }
}

void CKovTSLog::SetGatewayMembers() {
    cJSON* doc = m_pJson;
    if (!m_strGwAddress.IsEmpty()) {
        kov_json_set_string(doc, "gw_address", m_strGwAddress.c_str());
        set_text_if_any(doc, "gw_location", m_strGwLocation);
        kov_json_set_bool(doc, "gw_reachable", m_bGwReachable);
        kov_json_set_bool(doc, "gw_server_cert", m_bGwServerCert);
        set_text_if_any(doc, "gw_status", m_strGwStatus);
        set_text_if_any(doc, "gw_config_name", m_strGwConfigName);
        kov_json_set_bool(doc, "gw_ipsec_enabled", m_bGwIpsecEnabled);
        set_text_if_any(doc, "gw_ipsec_failure_reason", m_strGwIpsecFailureReason);
        set_text_if_any(doc, "gw_ssl_failure_reason", m_strGwSslFailureReason);
        set_text_if_any(doc, "gw_fall_back_to_ssl", m_strGwFallBackToSsl);
        kov_json_set_bool(doc, "gw_dlsa_enabled", m_bGwDlsaEnabled);
        if (m_tGwLogoutTime > 0)
            SetJsonNumber(doc, "gw_logout_time", static_cast<double>(m_tGwLogoutTime));
        kov_json_set_bool(doc, "gw_tunnel_renamed", m_bGwTunnelRenamed);
    }
    if (!m_gwAttempted.empty()) {
        if (cJSON* array = KovGetJsonObject(doc, "gw_attempted", true)) {
            for (const CString& name : m_gwAttempted)
                cJSON_AddItemToArray(array, cJSON_CreateString(name.c_str()));
        }
    }
    append_auth(doc, "gw_auth", m_gwAuth);
}
