// Report-issue, troubleshooting-log, start/stop/cancel-diagnostic and
// collect-debug-log requests sent through the command channel by the
// independent agent: the progress notifications and final statuses the
// agent receives, the uploads reaching the test registrar, and the run's
// end on a cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "service/CKovListener.h"
#include "command_channel_support.h"
#include "conversation_test_support.h"
#include "kov_log_rotation.h"
#include "log_capture.h"
#include "log_registrar_peer.h"

namespace {

using kovtest::LogRegistrar;

// Serves as the report_id of the report planted by hand in the failed-upload test; the other tests
// read ids back from what was uploaded.
constexpr char kId[] = "5d2c3b4a-1111-4222-8333-444455556666";
// Compared as a whole string with the error-message element, so a change of wording or spacing in
// the service fails the first test.
constexpr char kNoIssues[] =
    "No issues found. Try running diagnostic tests to help your IT administrator to identify any connectivity "
    "issues.";
constexpr char kUploadFailed[] =
    "For some reason, Tavro was unable to send the report. Click Retry to send the report again.";

// Returns the text of the first element called name, or "-" if it is absent, which keeps a missing
// element apart from an empty one. For "<diag-status>1</diag-status>" start is 0 and from is 0 +
// 11 + 2 = 13, just past the opening tag, and the closing tag at 14 leaves one character, "1".
// Without a closing tag the length is huge and substr returns the rest of the reply.
std::string element(const std::string& reply, const std::string& name) {
    const size_t start = reply.find("<" + name + ">");
    if (start == std::string::npos)
        return "-";
    const size_t from = start + name.size() + 2;
    return reply.substr(from, reply.find("</" + name + ">", from) - from);
}

// One notification as "status/progress".
struct Progress {
    // Each holds "-" when the reply had no such element, so a comparison shows the gap instead of
    // an empty string.
    std::string status, progress, message;
};

class ChannelRequests : public ::testing::Test {
protected:
    // The result of mkdir is ignored because the folder may already exist. A failed ASSERT here
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        ::mkdir(kov_log_folder_path().c_str(), 0700);
        listener_ = std::make_unique<CKovListener>(f.service);
        // Port 0 lets the system choose a free port; Send asks the listener for the one it got.
        listener_->SetPort(0);
        listener_->SetReceiveTimeoutMs(50);
        listener_->SetNextAgentWaitMs(0);  // each request comes from an agent of its own
        ASSERT_EQ(listener_->Start(), 0);
        // Send needs the bound port, so no test body begins before the listener reports that it is
        // listening.
        ASSERT_TRUE(kovtest::wait_until([&] { return listener_->IsListening(); }));
    }
    // Stopping the listener comes first so that no late request can start another run; then the
    // diagnostic thread is joined while the service still exists.
    void TearDown() override {
        listener_->Stop();
        f.service->JoinDiagnosticThread();
    }
    void Send(const std::string& body) {
        kovtest::run_channel_client(listener_->GetBoundPort(), "request:<request>" + body + "</request>");
    }
    // Reads all replies gathered since the test began, in the agent's order, so counts grow over
    // the whole test and do not restart with each Send. Types other than report-issue are read
    // through the diag- element names.
    std::vector<Progress> Notifications(const std::string& type) {
        const bool report = type == "report-issue";
        std::vector<Progress> out;
        for (const std::string& reply : f.agent.Replies())
            if (reply.find("<type>" + type + "</type>") != std::string::npos)
                out.push_back({element(reply, report ? "report-status" : "diag-status"),
                               element(reply, report ? "report-progress" : "diag-progress"),
                               element(reply, "error-message")});
        return out;
    }
    std::vector<std::string> Progresses(const std::string& type) {
        std::vector<std::string> out;
        for (const Progress& p : Notifications(type))
            out.push_back(p.status + "/" + p.progress);
        return out;
    }
    // The report id in front of the uploaded file's name ending in suffix.
    static std::string ReportIdOf(const LogRegistrar& registrar, const std::string& suffix) {
        // The name must be longer than the suffix, so a match never gives an empty id and an empty
        // result means no such upload was started. With "_Tavro.json", 11 characters,
        // "abc_Tavro.json" gives 14 - 11 = 3 characters, "abc".
        for (const LogRegistrar::Entry& e : registrar.entries())
            if (e.step == "start" && e.fileName.size() > suffix.size() &&
                e.fileName.compare(e.fileName.size() - suffix.size(), suffix.size(), suffix) == 0)
                return e.fileName.substr(0, e.fileName.size() - suffix.size());
        return {};
    }
    size_t Count(const std::string& type) { return Notifications(type).size(); }
    // Takes the total since the start of the test, not the number still to come, and accepts more
    // than that total.
    bool WaitFor(const std::string& type, size_t count) {
        return kovtest::wait_until([&] { return Count(type) >= count; });
    }

    // Declared before listener_ and so destroyed after it, because the listener is built on this
    // fixture's service.
    kovtest::ConversationFixture f;
    std::unique_ptr<CKovListener> listener_;
};

TEST_F(ChannelRequests, ReportIssueWithoutReportsFindsNoIssues) {
    Send("<type>report-issue</type><user-comment>it broke</user-comment>");
    ASSERT_TRUE(WaitFor("report-issue", 3));
    // Status 1 marks a step under way and -1 a failed end, which repeats the last progress
    // reached, 30.
    EXPECT_EQ(Progresses("report-issue"), (std::vector<std::string>{"1/10", "1/30", "-1/30"}));
    EXPECT_EQ(Notifications("report-issue").back().message, kNoIssues);
}

TEST_F(ChannelRequests, FailedReportUploadIsRetriedWithTheWaitingCopy) {
    // Planting the waiting copy directly gives the request something to upload without a
    // troubleshooting-log request first.
    kovtest::write_file(kov_full_path("kov_qv_trb_lmx.log"), std::string("{\"report_id\":\"") + kId + "\"}");
    {
        // Lives in its own block so that it is gone before the second registrar takes over the
        // service.
        LogRegistrar refusing({"--refuse", "put"});
        ASSERT_TRUE(refusing.serve(*f.service));
        Send("<type>report-issue</type>");
        ASSERT_TRUE(WaitFor("report-issue", 3));
        EXPECT_EQ(Notifications("report-issue").back().status, "-1");
        EXPECT_EQ(Notifications("report-issue").back().message, kUploadFailed);
    }
    // The refused upload must leave the copy in place, since the second request has no other
    // report to send.
    ASSERT_TRUE(kovtest::file_exists(kov_full_path("kov_qv_trb_lmx.log")));
    LogRegistrar registrar;
    ASSERT_TRUE(registrar.serve(*f.service));
    Send("<type>report-issue</type>");
    // Six is the three notifications of the refused attempt plus three of the retry.
    ASSERT_TRUE(WaitFor("report-issue", 6));
    EXPECT_EQ(Progresses("report-issue").back(), "0/100");
    EXPECT_EQ(registrar.steps(), (std::vector<std::string>{"registrar", "start", "put", "complete"}));
    // A successful upload leaves the copy under the .old name, which is also where the next test
    // reads the report.
    EXPECT_TRUE(kovtest::file_exists(kov_full_path("kov_qv_trb_lmx.log.old")));
}

// The gathered state reaches the written report: the configured MTU (the
// log's own default is 1500), the error at the current stage, and the
// comment of the report-issue request that uploads it.
TEST_F(ChannelRequests, ReportIssueUploadsTheRecordedTroubleshootingReport) {
    // Set before the request, because the stage current at that time is what the report records as
    // error_stage.
    f.service->SetCurrentStage("Portal login");
    Send("<type>troubleshooting-log</type><error>E3</error><error-details>D3</error-details>");
    ASSERT_TRUE(kovtest::wait_until([] { return kovtest::file_exists(kov_full_path("kov_qv_trb.log")); }));
    LogRegistrar registrar;
    ASSERT_TRUE(registrar.serve(*f.service));
    Send("<type>report-issue</type><user-comment>it broke</user-comment>");
    ASSERT_TRUE(WaitFor("report-issue", 3));
    EXPECT_EQ(Progresses("report-issue").back(), "0/100");
    EXPECT_FALSE(kovtest::file_exists(kov_full_path("kov_qv_trb.log")));
    const std::string report = kovtest::read_file(kov_full_path("kov_qv_trb_lmx.log.old"));
    // Members are matched as exact text, so a space after a colon in the written report would fail
    // the check.
    for (const char* member : {"\"qv_mtu\":1400", "\"network_access\":true", "\"error_stage\":\"Portal login\"", "\"error\":\"E3\"",
                               "\"user_comment\":\"it broke\""})
        EXPECT_NE(report.find(member), std::string::npos) << member << " in " << report;
}

// A missing error-details element counts as empty: the second case leaves it out and expects the
// empty-parameter message.
TEST_F(ChannelRequests, TroubleshootingLogNeedsErrorAndDetails) {
    struct Case {
        const char* fields;
        const char* logged;
    } cases[] = {
        {"<error></error>", "Receive TroubleshootingLog message with empty error parameter"},
        {"<error>E1</error>", "Receive TroubleshootingLog message with empty error details parameter"},
        {"<error>E2</error><error-details>D2</error-details>", "Troubleshooting log is created"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps a message logged by an earlier one from satisfying
        // this one.
        kovtest::LogCapture log;
        Send(std::string("<type>troubleshooting-log</type>") + c.fields);
        EXPECT_TRUE(kovtest::wait_until([&] { return log.contains(c.logged); })) << c.fields;
        // Creation is expected just where the fields contain "details", which holds for the third
        // case alone. The wait above makes sure the request was handled before absence is checked.
        EXPECT_EQ(log.contains("Troubleshooting log is created"), std::string(c.fields).find("details") != std::string::npos)
            << c.fields;
    }
}

TEST_F(ChannelRequests, DiagnosticRunUploadsReportAndTheAgentsArchive) {
    LogRegistrar registrar;
    ASSERT_TRUE(registrar.serve(*f.service));
    const std::string archive = kov_log_folder_path() + "/agent-logs.zip";
    kovtest::write_file(archive, "zip bytes");
    kovtest::LogCapture log;
    Send("<type>start-diagnostic</type><diag-debug-log>yes</diag-debug-log>");
    // The service sends this request to the agent when it wants the archive; the run then waits,
    // so the progress list below is stable at 1/80.
    ASSERT_TRUE(WaitFor("collect-debug-log", 1));
    EXPECT_EQ(Progresses("diagnostic-result"), (std::vector<std::string>{"1/5", "1/10", "1/60", "1/70", "1/80"}));
    // An archive outside the log folder is refused; the run goes on waiting.
    Send("<type>collect-debug-log</type><debug-log-path>/etc/hostname</debug-log-path>");
    // Waiting for the refusal before sending the good path ties the message to /etc/hostname.
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("is refused"); }));
    Send("<type>collect-debug-log</type><debug-log-path>" + archive + "</debug-log-path>");
    // Five notifications came before the wait, so seven means two more after the archive was
    // accepted.
    ASSERT_TRUE(WaitFor("diagnostic-result", 7));
    EXPECT_EQ(Progresses("diagnostic-result").back(), "0/100");
    // Both files go up under the id of the run's report.
    const std::string id = ReportIdOf(registrar, "_Tavro.json");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(registrar.stored(id + "_TavroLogs.zip"), "zip bytes");
    EXPECT_NE(registrar.stored(id + "_Tavro.json").find("\"report_type\":\"diagnostics\""), std::string::npos);
    // The accepted archive is removed after its upload, while the refused file must stay
    // untouched.
    EXPECT_FALSE(kovtest::file_exists(archive));
    EXPECT_TRUE(kovtest::file_exists("/etc/hostname"));
}

TEST_F(ChannelRequests, CancelDuringTheDebugLogWaitEndsTheRunWithoutFinalNotice) {
    kovtest::LogCapture log;
    Send("<type>start-diagnostic</type>");
    ASSERT_TRUE(WaitFor("collect-debug-log", 1));
    Send("<type>cancel-diagnostic</type>");
    // The state below is read once the thread has logged its end; reading it earlier would race
    // with the run.
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("Diagnostic thread quit"); }));
    EXPECT_FALSE(f.service->IsDiagnosticRunning());
    EXPECT_EQ(f.service->m_diag.status.Status(), -1);
    // The status turns to -1 inside the service, yet the last notification the agent holds is
    // still the one from before the wait.
    EXPECT_EQ(Progresses("diagnostic-result").back(), "1/80");
    EXPECT_TRUE(log.contains("Received stop diagnostic event in collecting debug log"));
}

TEST_F(ChannelRequests, ReproduceModeRunsOnTheStopRequest) {
    kovtest::LogCapture log;
    // Without a pending reproduce request, a stop is logged and starts nothing.
    Send("<type>stop-diagnostic</type>");
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("Received stop diagnostic and reproduce is no"); }));
    Send("<type>start-diagnostic</type><diag-reproduce>yes</diag-reproduce>");
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("Start diagnostic with reproduce option"); }));
    // With reproduce set, the start is held back: no thread runs and no notification goes out
    // until the stop request arrives.
    EXPECT_FALSE(f.service->IsDiagnosticRunning());
    EXPECT_EQ(Count("diagnostic-result"), 0u);
    Send("<type>stop-diagnostic</type>");
    ASSERT_TRUE(WaitFor("collect-debug-log", 1));
    EXPECT_EQ(Progresses("diagnostic-result").front(), "1/5");
    // The run is now waiting for the archive, so it is cancelled here to let it end before
    // TearDown joins its thread.
    Send("<type>cancel-diagnostic</type>");
    ASSERT_TRUE(kovtest::wait_until([&] { return !f.service->IsDiagnosticRunning(); }));
}

}  // namespace
