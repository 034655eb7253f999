// The troubleshooting log's reports as their reader sees them: member order
// and presence, no key twice (checked by python's json with a hook), the
// previous report kept on a different error, the upload copies, the
// diagnostics members and limits, the real time-zone offset, and a folder
// that cannot be written.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "periphery/CKovTSLog.h"
#include "json_report.h"
#include "kov_log.h"
#include "scoped_state_dir.h"
#include "test_support.h"

namespace {

using kovtest::json_keys;
using kovtest::json_value;
using kovtest::JsonMembers;
using kovtest::read_json_report;

// Drops the first and last character without checking that they are quotes, and undoes no escapes:
// "\"abc\"" becomes "abc". Text shorter than two characters comes back as it is.
std::string unquoted(const std::string& json) {
    return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

// A global, because the clock is installed as a plain function pointer and cannot carry state.
// Tests move time by assigning to it.
int64_t g_now = 1767225600;  // 2026-01-01 00:00 UTC
int64_t fixed_clock() {
    return g_now;
}

class TSLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Some tests move the clock, so every test starts by putting it back.
        g_now = 1767225600;
        log_.SetClock(&fixed_clock);
        log_.Init("Linux 6.1", "host-id-1", "6.2.0-1");
    }

    // Fills in the identity and one error under m_lock and releases it on return. The details text
    // is empty, which keeps error_details out of the report. Calling this twice with different
    // errors before a flush is what leads to a backup.
    void record_failure(const char* error) {
        std::lock_guard lock(log_.m_lock);
        log_.m_strUserName = "alice";
        log_.m_strHostName = "laptop";
        log_.m_strPortalAddress = "portal.example.test";
        log_.SetGeneralErrors("Portal login", error, "", g_now);
    }
    std::string file(const char* name) const { return dir_.file(name); }

    kovtest::ScopedStateDir dir_;
    CKovTSLog log_;
};

const std::vector<std::string> kLeading = {"report_id", "report_time", "report_type"};

// The members present when only record_failure has supplied data, in report order. Gateway members
// and optional texts such as serial_number are missing here because they appear only once there is
// something to report.
const std::vector<std::string> kAlways = {
    "user_name", "host_name", "host_id", "host_gmt_timeoffset", "os", "locale", "qv_version",
    "error_stage", "error", "error_time", "network_access", "internet_access", "internal_network",
    "captive_portal", "dual_stack_network", "dns_reachable", "network_latency", "qv_mtu",
    "portal_address", "portal_reachable", "portal_server_cert", "portal_cached_config",
    "portal_config_refresh"};

// The first list is taken by value, so the shared constant passed in stays unchanged.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(TSLogTest, FreshReportMembersInOrderOnce) {
    record_failure("Authentication failed");
    ASSERT_EQ(log_.Flush(false), 0);
    JsonMembers report = read_json_report(file("kov_qv_trb.log"));
    // Comparing whole lists checks order, presence and duplicates at once: a key written twice
    // would make the list longer.
    EXPECT_EQ(json_keys(report), join(kLeading, kAlways));
    EXPECT_TRUE(std::regex_match(unquoted(json_value(report, "report_id")),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(json_value(report, "report_type"), "\"troubleshooting\"");
    EXPECT_EQ(json_value(report, "report_time"), std::to_string(g_now));
    // The test sets no MTU, so this is the default, written as a number without quotes.
    EXPECT_EQ(json_value(report, "qv_mtu"), "1500");
    // Unformatted, nothing after the object, and the id at the very start.
    std::string text = kovtest::read_file(file("kov_qv_trb.log"));
    EXPECT_EQ(text.rfind("{\"report_id\":\"", 0), 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(TSLogTest, EveryMemberInTheReportsOrder) {
    {
        // The block limits the lock to the direct member writes; it is released before the Add and
        // Set calls below.
        std::lock_guard lock(log_.m_lock);
        // Pointers to members let one loop fill the optional texts. A new optional text needs a
        // row here and its key at the right place in the expected list.
        const std::pair<CString CKovTSLog::*, const char*> texts[] = {
            {&CKovTSLog::m_strSerialNumber, "SN1"},          {&CKovTSLog::m_strUserComment, "no tunnel"},
            {&CKovTSLog::m_strNetworkType, "wifi"},          {&CKovTSLog::m_strProxyServer, "proxy.test"},
            {&CKovTSLog::m_strPortalStatus, "Connected"},    {&CKovTSLog::m_strPortalConfigName, "cfg"},
            {&CKovTSLog::m_strGwAddress, "192.0.2.1"},       {&CKovTSLog::m_strGwLocation, "Here"},
            {&CKovTSLog::m_strGwStatus, "down"},             {&CKovTSLog::m_strGwConfigName, "gwcfg"},
            {&CKovTSLog::m_strGwIpsecFailureReason, "no ESP"}, {&CKovTSLog::m_strGwSslFailureReason, "refused"},
            {&CKovTSLog::m_strGwFallBackToSsl, "yes"}};
        for (const auto& [member, value] : texts)
            log_.*member = value;
        // Non-zero times bring in portal_last_connect_time and gw_logout_time; both are missing
        // from the fresh report, where they were not set.
        log_.m_tPortalLastConnectTime = 5;
        log_.m_tGwLogoutTime = 7;
        log_.m_gwAttempted.emplace_back("gw1");
    }
    log_.AddPortalAuth("password", "local");
    log_.AddGatewayAuth("cookie", "portal");
    log_.SetGeneralErrors("Gateway login", "failed", "detail", 9);
    ASSERT_EQ(log_.Flush(false), 0);
    JsonMembers report = read_json_report(file("kov_qv_trb.log"));
    // Members such as gw_reachable, gw_ipsec_enabled and gw_tunnel_renamed are expected although
    // this test does not set them. They come with the gateway data; the fresh report, which has
    // none, leaves them out.
    std::vector<std::string> expected = {
        "report_id", "report_time", "report_type", "user_name", "host_name", "host_id", "host_gmt_timeoffset",
        "serial_number", "os", "locale", "qv_version", "user_comment", "error_stage", "error", "error_details",
        "error_time", "network_access", "network_type", "internet_access", "internal_network", "captive_portal",
        "proxy_server", "dual_stack_network", "dns_reachable", "network_latency", "qv_mtu", "portal_address",
        "portal_reachable", "portal_server_cert", "portal_status", "portal_config_name", "portal_cached_config",
        "portal_config_refresh", "portal_last_connect_time", "portal_auth", "gw_address", "gw_location",
        "gw_reachable", "gw_server_cert", "gw_status", "gw_config_name", "gw_ipsec_enabled",
        "gw_ipsec_failure_reason", "gw_ssl_failure_reason", "gw_fall_back_to_ssl", "gw_dlsa_enabled",
        "gw_logout_time", "gw_tunnel_renamed", "gw_attempted", "gw_auth"};
    EXPECT_EQ(json_keys(report), expected);
    EXPECT_EQ(json_value(report, "portal_auth"), "[{\"method\":\"password\",\"source\":\"local\"}]");
    EXPECT_EQ(json_value(report, "gw_attempted"), "[\"gw1\"]");
}

TEST_F(TSLogTest, ResetClearsTheErrorAndKeepsTheIdentity) {
    {
        std::lock_guard lock(log_.m_lock);
        log_.m_strGwAddress = "192.0.2.1";
        log_.m_strGwLocation = "Here";
        log_.m_nMtu = 1400;
    }
    // Seven entries are offered and the list must end at exactly kMaxAuthEntries, so this check
    // holds only while that limit is at most 7.
    for (int i = 0; i < 7; ++i)
        log_.AddPortalAuth("m", "s");
    EXPECT_EQ(log_.m_portalAuth.size(), CKovTSLog::kMaxAuthEntries);
    record_failure("Authentication failed");
    log_.Reset();
    EXPECT_TRUE(log_.m_strError.IsEmpty());
    EXPECT_TRUE(log_.m_strGwAddress.IsEmpty());
    EXPECT_TRUE(log_.m_portalAuth.empty());
    // The MTU goes back to its default of 1500 rather than to 0 or the 1400 set above.
    EXPECT_EQ(log_.m_nMtu, 1500);
    // The location survives although the gateway address beside it is cleared.
    EXPECT_EQ(log_.m_strGwLocation, "Here");
    EXPECT_EQ(log_.m_strUserName, "alice");
    EXPECT_EQ(log_.m_strHostId, "host-id-1");
}

TEST_F(TSLogTest, SecondDifferentErrorKeepsThePreviousReport) {
    record_failure("first");
    ASSERT_EQ(log_.Flush(false), 0);
    std::string first = kovtest::read_file(file("kov_qv_trb.log"));
    // Reset clears the recorded error, so "second" does not count as a different error following
    // "first".
    log_.Reset();

    // The same error twice: no backup.
    record_failure("second");
    record_failure("second");
    ASSERT_EQ(log_.Flush(false), 0);
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb1.log")));
    std::string second = kovtest::read_file(file("kov_qv_trb.log"));
    log_.Reset();

    // Two different errors before a write: the report on disk is kept.
    record_failure("third");
    record_failure("fourth");
    ASSERT_EQ(log_.Flush(false), 0);
    // The backup holds "second", the report that was on disk. "third" was replaced in memory
    // before any flush and is in neither file.
    EXPECT_EQ(kovtest::read_file(file("kov_qv_trb1.log")), second);
    EXPECT_EQ(json_value(read_json_report(file("kov_qv_trb.log")), "error"), "\"fourth\"");
    // Shows that the second flush really rewrote the file; otherwise the backup comparison could
    // match an old report.
    EXPECT_NE(first, second);
}

TEST_F(TSLogTest, ReportIssueMakesCheckedUploadCopies) {
    // With no saved report the call returns 0 and makes no copy.
    EXPECT_EQ(log_.BeginReportIssue("nothing there"), 0);
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb_lmx.log")));

    // A damaged backup is planted beside a good report: it must be removed, and must not stop the
    // good one from being copied.
    kovtest::write_file(file("kov_qv_trb1.log"), "not json {");
    record_failure("failed");
    ASSERT_EQ(log_.Flush(false), 0);
    std::string id = json_value(read_json_report(file("kov_qv_trb.log")), "report_id");
    // Moving the clock separates the two values checked below: the copy keeps the report's id but
    // gets the time of the upload request.
    g_now += 60;
    EXPECT_EQ(log_.BeginReportIssue("it broke"), 1);
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb1.log")));  // not JSON: removed
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb1_lmx.log")));
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb.log")));
    JsonMembers copy = read_json_report(file("kov_qv_trb_lmx.log"));
    EXPECT_EQ(json_keys(copy).front(), "report_id");
    EXPECT_EQ(json_value(copy, "report_id"), id);
    EXPECT_EQ(json_value(copy, "report_time"), std::to_string(g_now));
    EXPECT_EQ(json_value(copy, "user_comment"), "\"it broke\"");

    // A new service start removes copies left behind.
    CKovTSLog next;
    next.Init("Linux", "id", "1");
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb_lmx.log")));
}

TEST_F(TSLogTest, DiagnosticsReportCarriesTheRunsMembersFirst) {
    record_failure("Diagnostic Test");
    ASSERT_EQ(log_.BeginDiagnostics("slow"), 0);
    // Indexes 0 to 9 are handed out and the eleventh server gets -1. The index is what the result
    // setters below take.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(log_.AddServer(("server" + std::to_string(i)).c_str()), i < 10 ? i : -1);
    // The trace text is split into lines and ends at the first empty one: "hop1" and "hop2" are
    // kept, "ignored" is not.
    log_.SetServerPingResult(0, true, 20, 3, 1, "hop1\nhop2\n\nignored\n");
    // The flag picks the direction: true above gives the in_ members, false here the out_ ones.
    // 5000000000 is above 4294967295, so a 32-bit size would show up as a wrong number.
    log_.SetServerDownloadResult(0, false, 12, 0, 5000000000LL, 900);
    log_.SetGatewayPerformance(0, 0, 9);  // nothing measured: nothing added
    log_.SetClientState("", "ok", false, false, 0, 0, "");
    // Even steps add Disable and odd ones Enable, with times 100 to 110. Ten are kept and the
    // first is still 100, so the entry dropped is the newest, not the oldest.
    for (int i = 0; i < 11; ++i)
        log_.AddDisableHistoryEntry(i % 2 ? "Enable" : "Disable", 100 + i);
    // During a diagnostics run only a final flush writes.
    EXPECT_EQ(log_.Flush(false), -1);  // not final: nothing written
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_diag.log")));
    log_.Reset();  // no effect during a run
    log_.SetDebugLogFileName("/tmp/logs.tgz");
    ASSERT_EQ(log_.Flush(true), 0);
    log_.EndDiagnostics();

    JsonMembers report = read_json_report(file("kov_qv_diag.log"));
    std::vector<std::string> keys = json_keys(report);
    // Only the first ten keys are compared: the three leading members, the run's own, and
    // user_name as the first of the ordinary ones.
    std::vector<std::string> front(keys.begin(), keys.begin() + 10);
    EXPECT_EQ(front, (std::vector<std::string>{"report_id", "report_time", "report_type", "server_performance",
                                               "enforcer_status", "has_privileges", "app_tampered", "jail_broken",
                                               "disable_history", "user_name"}));
    EXPECT_EQ(json_value(report, "report_type"), "\"diagnostics\"");
    EXPECT_EQ(json_value(report, "error"), "\"Diagnostic Test\"");
    // The report does not carry the path given above but a name built from its own report_id,
    // which ties the archive to the report.
    EXPECT_EQ(json_value(report, "debug_log_file_name"),
              "\"" + unquoted(json_value(report, "report_id")) + "_TavroLogs.tgz\"");
    std::string servers = json_value(report, "server_performance");
    // Only the start of the array is compared. The comma after the closing brace shows that
    // another server follows.
    EXPECT_EQ(servers.rfind("[{\"server\":\"server0\",\"in_latency\":20,\"in_jitter\":3,\"in_packet_loss\":1,"
                            "\"in_trace_route\":[\"hop1\",\"hop2\"],\"out_tcp_connect_time\":12,"
                            "\"out_download_size\":5000000000,\"out_download_speed\":900},",
                            0),
              0u)
        << servers;
    EXPECT_EQ(servers.find("server10"), std::string::npos);
    std::string history = json_value(report, "disable_history");
    EXPECT_EQ(std::count(history.begin(), history.end(), '{'), 10);
    EXPECT_EQ(history.rfind("[{\"action\":\"Disable\",\"time\":100},", 0), 0u);
}

// The offset the report gives for a date equals `date +%z` for that date.
TEST_F(TSLogTest, TimeZoneOffsetIsTheOneInEffect) {
    const char* saved = std::getenv("TZ");
    // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
    std::string savedTz = saved ? saved : "";
    struct Case {
        const char* zone;
        int64_t when;
    } cases[] = {
        {"Europe/Berlin", 1768478400},        // 2026-01-15: winter time
        {"Europe/Berlin", 1784116800},        // 2026-07-15: summer time
        {"America/New_York", 1768478400},
        {"America/New_York", 1784116800},
        {"Australia/Adelaide", 1768478400},   // summer in January, half hours
        {"Australia/Adelaide", 1784116800},
        {"Asia/Kolkata", 1784116800},
    };
    for (const Case& c : cases) {
        // The zone changes inside the running process, so an offset remembered from an earlier
        // case would fail here.
        setenv("TZ", c.zone, 1);
        g_now = c.when;
        record_failure("failed");
        ASSERT_EQ(log_.Flush(false), 0);
        log_.Reset();
        std::string z = kovtest::command_output("TZ=" + std::string(c.zone) + " date -d @" +
                                                std::to_string(c.when) + " +%z");
        // Guards the substr and stoi calls below against empty or short output from date.
        ASSERT_GE(z.size(), 5u);
        // "+1030" gives 10 * 60 + 30 = 630. The sign is applied afterwards to the whole sum, so
        // "-0500" gives 300 and then -300.
        int minutes = std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2));
        if (z[0] == '-')
            minutes = -minutes;
        EXPECT_EQ(json_value(read_json_report(file("kov_qv_trb.log")), "host_gmt_timeoffset"), std::to_string(minutes))
            << c.zone << " at " << c.when;
    }
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps its own zone data; this makes it follow the restored TZ for the tests
    // that come after.
    tzset();
}

// In a child whose view of the state directory is read-only: every write
// fails with -1 and the saved reports stay as they were.
TEST_F(TSLogTest, UnwritableFolderFailsAndLosesNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private read-only mount";
    record_failure("first");
    ASSERT_EQ(log_.Flush(false), 0);
    log_.Reset();
    std::string saved = kovtest::read_file(file("kov_qv_trb.log"));
    record_failure("second");
    record_failure("third");  // a different error: the flush would back up

    // The fork gives the child a copy of the log with both errors pending, while the mounts it
    // makes stay out of the parent's view.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kov_debug_level = 0;
        const std::string dir = dir_.path();
        // The order matters. The child first gets its own mount namespace, then marks all mounts
        // private so that nothing spreads back. The directory is bound onto itself to become a
        // mount point, and only that can then be remounted read-only. A read-only mount is used
        // because root passes ordinary permission checks.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(10);
        if (log_.Flush(false) != -1)
            _exit(11);
        if (log_.BeginReportIssue("comment") != 0)
            _exit(12);
        // The child leaves by _exit on every path, so it runs neither the fixture's destructors
        // nor the rest of the test program. Codes 10, 11 and 12 tell which step failed.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Read through the parent's own view, after the child has ended.
    EXPECT_EQ(kovtest::read_file(file("kov_qv_trb.log")), saved);
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb1.log")));
    EXPECT_FALSE(kovtest::file_exists(file("kov_qv_trb_lmx.log")));
}

}  // namespace
