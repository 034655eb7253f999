// The members a diagnostic run adds to its report: server performance,
// gateway performance, the client's state and its disable history.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "periphery/CKovTSLog.h"
#include "periphery/kov_json_member.h"
#include "kov_log.h"

namespace {

// Builds the member name for one side of the gateway tests: true with "latency" gives
// "in_latency", false gives "out_latency".
std::string prefixed(bool inside, const char* name) {
    return std::string(inside ? "in_" : "out_") + name;
}

// Appends one string per line of the trace: a line ends at a newline; the
// first empty line, or text after the last newline, ends the list.
void append_trace_lines(cJSON* array, const char* trace) {
    // "a\nb\n\nc\n" adds "a" and "b" and stops at the empty line; "a\nb" adds just "a". The trace
    // itself is not changed: each line is copied into a terminated string, which cJSON copies
    // again.
    const char* line = trace;
    while (const char* end = std::strchr(line, '\n')) {
        if (end == line)
            return;
        cJSON_AddItemToArray(array, cJSON_CreateString(std::string(line, end).c_str()));
        line = end + 1;
    }
}

}  // namespace

// The returned index is the array size before the append, and thus the new element's position,
// which the two result setters expect back. Ten servers get 0 to 9; an eleventh gets -1.
int CKovTSLog::AddServer(const char* name) {
    std::lock_guard lock(m_lock);
    cJSON* servers = KovGetJsonObject(m_pJson, "server_performance", true);
    if (!servers)
        return -1;
    int count = cJSON_GetArraySize(servers);
    if (count >= kMaxServers)
        return -1;
    cJSON* entry = cJSON_CreateObject();
    if (!entry)
        return -1;
    kov_json_set_string(entry, "server", name);
    // On success the array owns the entry; on failure it is still ours and has to be deleted.
    if (!cJSON_AddItemToArray(servers, entry)) {
        cJSON_Delete(entry);
        return -1;
    }
    // Added after the append has succeeded, so a failed call leaves no name without an element.
    m_diagServers.emplace_back(name ? name : "");
    return count;
}

// Called with the lock held. A negative index, such as the -1 of a failed AddServer, or one past
// the end gives null, and the setters then do nothing. The entry belongs to the document and must
// not be deleted by the caller.
cJSON* CKovTSLog::GetServerEntry(int index) {
    cJSON* servers = KovGetJsonObject(m_pJson, "server_performance", true);
    if (!servers || index < 0)
        return nullptr;
    return cJSON_GetArrayItem(servers, index);
}

void CKovTSLog::SetServerPingResult(int index, bool inside, int latency, int jitter, int packetLoss,
                                    const char* trace) {
    std::lock_guard lock(m_lock);
    cJSON* entry = GetServerEntry(index);
    if (!entry)
        return;
    // The three numbers are written as they come, zero and negative ones included. The temporary
    // name lives until the end of the statement, so its c_str() stays valid for the call.
    SetJsonNumber(entry, prefixed(inside, "latency").c_str(), latency);
    SetJsonNumber(entry, prefixed(inside, "jitter").c_str(), jitter);
    SetJsonNumber(entry, prefixed(inside, "packet_loss").c_str(), packetLoss);
    if (trace && *trace) {
        if (cJSON* array = KovGetJsonObject(entry, prefixed(inside, "trace_route").c_str(), true))
            append_trace_lines(array, trace);
    }
}

void CKovTSLog::SetServerDownloadResult(int index, bool inside, int64_t tcpConnectTime, int64_t firstByteTime,
                                        int64_t downloadSize, int64_t downloadSpeed) {
    std::lock_guard lock(m_lock);
    cJSON* entry = GetServerEntry(index);
    if (!entry)
        return;
    // Values of zero or less are left out, so their members are not written. For the inside with a
    // connect time of 35, a size of 2048 and zeros for the rest, just "in_tcp_connect_time" and
    // "in_download_size" are set.
    const struct {
        const char* name;
        int64_t value;
    } values[] = {{"tcp_connect_time", tcpConnectTime},
                  {"first_byte_time", firstByteTime},
                  {"download_size", downloadSize},
                  {"download_speed", downloadSpeed}};
    for (const auto& value : values) {
        if (value.value > 0)
            SetJsonNumber(entry, prefixed(inside, value.name).c_str(), static_cast<double>(value.value));
    }
}

void CKovTSLog::SetGatewayPerformance(int latency, int jitter, int packetLoss) {
    std::lock_guard lock(m_lock);
    // Packet loss has no say here: latency 0, jitter 0 and loss 100 write nothing, while latency 0
    // and jitter 3 write all three numbers, the zero latency included.
    if (!m_pJson || (latency <= 0 && jitter <= 0))
        return;
    SetJsonNumber(m_pJson, "gw_latency", latency);
    SetJsonNumber(m_pJson, "gw_jitter", jitter);
    SetJsonNumber(m_pJson, "gw_packet_loss", packetLoss);
}

// Needs an open document, else nothing is recorded. Empty texts and times of zero or less are
// skipped, whereas the flags are written on each call, so false appears in the report as a value.
void CKovTSLog::SetClientState(const char* installHistory, const char* enforcerStatus, bool appTampered,
                               bool jailBroken, int64_t lastHipReportTime, int64_t lastLogoutTime,
                               const char* splitTunnelStatus) {
    std::lock_guard lock(m_lock);
    cJSON* doc = m_pJson;
    if (!doc)
        return;
    if (installHistory && *installHistory)
        kov_json_set_string(doc, "install_history", installHistory);
    if (enforcerStatus && *enforcerStatus)
        kov_json_set_string(doc, "enforcer_status", enforcerStatus);
    // A fixed value, not derived from the arguments.
    kov_json_set_bool(doc, "has_privileges", true);
    kov_json_set_bool(doc, "app_tampered", appTampered);
    kov_json_set_bool(doc, "jail_broken", jailBroken);
    if (lastHipReportTime > 0)
        SetJsonNumber(doc, "last_hip_report_time", static_cast<double>(lastHipReportTime));
    if (lastLogoutTime > 0)
        SetJsonNumber(doc, "last_logout_time", static_cast<double>(lastLogoutTime));
    if (splitTunnelStatus && *splitTunnelStatus)
        kov_json_set_string(doc, "split_tunnel_status", splitTunnelStatus);
}

// The first ten entries are kept in the order of the calls, and later ones are dropped without
// notice to the caller.
void CKovTSLog::AddDisableHistoryEntry(const char* action, int64_t time) {
    std::lock_guard lock(m_lock);
    cJSON* history = KovGetJsonObject(m_pJson, "disable_history", true);
    if (!history || cJSON_GetArraySize(history) >= kMaxDisableHistory)
        return;
    cJSON* entry = cJSON_CreateObject();
    if (!entry)
        return;
    kov_json_set_string(entry, "action", action);
    kov_json_set_number(entry, "time", static_cast<double>(time));
    // As in AddServer, an entry the array did not take must be freed here.
    if (!cJSON_AddItemToArray(history, entry))
        cJSON_Delete(entry);
}
