#pragma once
// The troubleshooting log's operations as the report, diagnostic and
// history code calls them. Each call goes to the log's operation of that
// name; an operation the log does not offer is a no-op with a neutral result
// (0 or "nothing made"), so these callers build against every stage of the
// log's interface.
#include <cstdint>

#include "CString.h"

namespace kov_tslog {

template <class Log>
void reset(Log& log) {
    if constexpr (requires { log.Reset(); })
        log.Reset();
}

template <class Log>
void reset_gateway_info(Log& log) {
    if constexpr (requires { log.ResetGatewayInfo(); })
        log.ResetGatewayInfo();
}

template <class Log>
void set_general_errors(Log& log, const char* stage, const char* error, const char* detail, int64_t time) {
    if constexpr (requires { log.SetGeneralErrors(stage, error, detail, time); })
        log.SetGeneralErrors(stage, error, detail, time);
}

template <class Log>
void add_portal_auth(Log& log, const char* method, const char* source) {
    if constexpr (requires { log.AddPortalAuth(method, source); })
        log.AddPortalAuth(method, source);
}

template <class Log>
void add_gateway_auth(Log& log, const char* method, const char* source) {
    if constexpr (requires { log.AddGatewayAuth(method, source); })
        log.AddGatewayAuth(method, source);
}

template <class Log>
int flush(Log& log, bool final) {
    if constexpr (requires { log.Flush(final); })
        return log.Flush(final);
    else
        return -1;
}

// The number of upload copies made (0 when the log makes none).
template <class Log>
int begin_report_issue(Log& log, const char* comment) {
    if constexpr (requires { log.BeginReportIssue(comment); })
        return log.BeginReportIssue(comment);
    else
        return 0;
}

// The end of a report issue: the log's changed flag is cleared.
template <class Log>
void end_report_issue(Log& log) {
    if constexpr (requires { log.EndReportIssue(); })
        log.EndReportIssue();
}

template <class Log>
int begin_diagnostics(Log& log, const char* comment) {
    if constexpr (requires { log.BeginDiagnostics(comment); })
        return log.BeginDiagnostics(comment);
    else
        return 0;
}

template <class Log>
void end_diagnostics(Log& log) {
    if constexpr (requires { log.EndDiagnostics(); })
        log.EndDiagnostics();
}

// The server's index in the report, or -1; without the operation the
// index it would have (position), at most 10 servers.
template <class Log>
int add_server(Log& log, const char* name, int position) {
    if constexpr (requires { log.AddServer(name); })
        return log.AddServer(name);
    else
        return position < 10 ? position : -1;
}

template <class Log>
void set_server_ping_result(Log& log, int index, bool inside, int latency, int jitter, int loss, const char* trace) {
    if constexpr (requires { log.SetServerPingResult(index, inside, latency, jitter, loss, trace); })
        log.SetServerPingResult(index, inside, latency, jitter, loss, trace);
}

template <class Log>
void set_server_download_result(Log& log, int index, bool inside, uint32_t tcpMs, uint32_t firstByteMs,
                                uint64_t size, uint64_t speed) {
    if constexpr (requires { log.SetServerDownloadResult(index, inside, tcpMs, firstByteMs, size, speed); })
        log.SetServerDownloadResult(index, inside, tcpMs, firstByteMs, size, speed);
}

template <class Log>
void set_gateway_performance(Log& log, int latency, int jitter, int loss) {
    if constexpr (requires { log.SetGatewayPerformance(latency, jitter, loss); })
        log.SetGatewayPerformance(latency, jitter, loss);
}

template <class Log>
void set_client_state(Log& log, const char* install, const char* enforcer, bool tampered, bool jailBroken,
                      int64_t lastHip, int64_t lastLogout, const char* splitTunnel) {
    if constexpr (requires {
                      log.SetClientState(install, enforcer, tampered, jailBroken, lastHip, lastLogout, splitTunnel);
                  })
        log.SetClientState(install, enforcer, tampered, jailBroken, lastHip, lastLogout, splitTunnel);
}

template <class Log>
void add_disable_history_entry(Log& log, const char* action, int64_t time) {
    if constexpr (requires { log.AddDisableHistoryEntry(action, time); })
        log.AddDisableHistoryEntry(action, time);
}

template <class Log>
void set_debug_log_file_name(Log& log, const char* path) {
    if constexpr (requires { log.SetDebugLogFileName(path); })
        log.SetDebugLogFileName(path);
}

// The stage of the current operation (empty when the log does not say).
template <class Log>
CString current_stage(Log& log) {
    if constexpr (requires { CString(log.GetCurrentStage()); })
        return CString(log.GetCurrentStage());
    else
        return CString();
}

}  // namespace kov_tslog
