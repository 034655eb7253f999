// The report-issue, troubleshooting-log and collect-debug-log requests, and
// the progress notifications of reports and diagnostic runs.
#include <unistd.h>

#include <mutex>

#include "periphery/CKovLmxApi.h"
#include "service/CKovMSService.h"
#include "CObjDB.h"
#include "periphery/kov_debug_log_path.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kov_server_msg.h"
#include "kovplatform/event.h"
#include "kovplatform/printable_text.h"

namespace {

// Sent to the agent as the report's error-message. An absence of logs is thus handled as a report
// that did not succeed, not as a success.
constexpr char kNoIssues[] =
    "No issues found. Try running diagnostic tests to help your IT administrator to identify any connectivity "
    "issues.";
constexpr char kUploadFailed[] =
    "For some reason, Tavro was unable to send the report. Click Retry to send the report again.";

// A request field: present only with a non-empty text.
const char* field(CObjDB* request, const char* name) {
    // Missing and empty fields both become null, so callers need a single test. The text is not
    // copied here; the pointer is the one GetString returned.
    const char* text = request ? request->GetString(name) : nullptr;
    return text && text[0] ? text : nullptr;
}

// The upload copies waiting in the local folder: the ones just made and
// those a failed upload left.
int waiting_copies() {
    // The result is 0, 1 or 2. The test is for existence only, so an empty file counts too.
    int count = 0;
    for (const char* name : {"kov_qv_trb1_lmx.log", "kov_qv_trb_lmx.log"})
        if (::access(kov_full_path(name).c_str(), F_OK) == 0)
            ++count;
    return count;
}

}  // namespace

void CKovMSService::SetProgress(int percent) {
    m_diag.status.SetProgress(percent);
}

// Picks the message kind from what is running. Without a diagnostic run it is a report update;
// during one it is a diagnostic update. Once the run's stop flag is set nothing is sent until the
// run has ended.
void CKovMSService::NotifyProgress() {
    if (!m_diag.status.Running())
        SendResponseToClient(0, KOV_SERVER_REPORT_ISSUE);
    else if (!m_diag.stop.load())
        SendResponseToClient(0, KOV_SERVER_DIAGNOSTIC_RESULT);
}

// Runs one report from start to end and tells the agent at each stage. The report status is 1
// while working, 0 on success and -1 otherwise, and the progress goes 10, 30, 100. The outcome
// reaches the agent through these values, as the return is 0 in every case.
int CKovMSService::ProcessServerReportIssue(CObjDB* request) {
    KOV_DEBUG("Process report issue\n");
    // Set before the request is checked, so that an empty request also ends as -1 by the test near
    // the end.
    m_diag.status.SetReportStatus(1);
    if (!request || !request->GetRootNode()) {
        KOV_ERROR("Receive ReportIssue message with empty parameter\n");
    } else {
        CheckLmxRegistrar(request);
        const char* comment = field(request, "user-comment");
        if (comment)
            KOV_DEBUG("User comment is %s\n", kovplatform::printable_text(comment).c_str());
        SetProgress(10);
        NotifyProgress();
        // Has to run before the count, which includes the copies made for this report.
        m_tsLog.BeginReportIssue(comment);
        const int count = waiting_copies();
        SetProgress(30);
        NotifyProgress();
        if (count <= 0) {
            m_diag.status.SetError(kNoIssues);
            KOV_DEBUG("no issue to report!\n");
        } else {
            // An upload of its own: a diagnostic's stop does not end it.
            kovplatform::Event abort(kovplatform::EventReset::Manual);
            // The upload is given the address of abort, which is declared first and so destroyed
            // last. Keep that order.
            auto upload = kov_lmx_upload_for(&m_peripheryHost, m_proxyRecord, &abort);
            KOV_DEBUG("LmxApi: SendTSLog...\n");
            if (upload && upload->SendQvAppLogToLmx(LMX_UPLOAD_TROUBLESHOOTING, nullptr) == 0) {
                m_diag.status.SetReportStatus(0);
            } else {
                m_diag.status.SetError(kUploadFailed);
                KOV_ERROR("Failed to report issue!\n");
            }
        }
        KOV_DEBUG("TSLog: end report issue\n");
        // The lock covers just the clearing of the flag and is released before the last
        // notification. The flag is cleared after a failed upload as well.
        std::lock_guard lock(m_tsLog.m_lock);
        m_tsLog.m_bChanged = false;
    }
    // A status still at 1 means that no branch reached success, so this one test covers an empty
    // request, no files and a failed upload.
    if (m_diag.status.ReportStatus() == 1)
        m_diag.status.SetReportStatus(-1);
    // Only success moves the progress to 100; a failed upload leaves it at 30.
    if (m_diag.status.ReportStatus() == 0)
        SetProgress(100);
    NotifyProgress();
    return 0;
}

// Both the error and its details are required; if either is missing the message is logged and
// dropped. The return value is 0 in each case.
int CKovMSService::ProcessServerTroubleshootingLog(CObjDB* request) {
    if (!request || !request->GetRootNode()) {
        KOV_ERROR("Receive TroubleshootingLog message with empty parameter\n");
        return 0;
    }
    const char* error = field(request, "error");
    if (!error) {
        KOV_ERROR("Receive TroubleshootingLog message with empty error parameter\n");
        return 0;
    }
    KOV_DEBUG("Received QvA-sent error %s\n", kovplatform::printable_text(error).c_str());
    const char* details = field(request, "error-details");
    if (!details) {
        KOV_ERROR("Receive TroubleshootingLog message with empty error details parameter\n");
        return 0;
    }
    ProcessTroubleshootingError(error, nullptr, details);
    return 0;
}

int CKovMSService::ProcessServerCollectDebugLog(CObjDB* request) {
    if (!request || !request->GetRootNode()) {
        KOV_ERROR("Receive CollectDebugLog message with empty parameter\n");
        return 0;
    }
    const char* path = field(request, "debug-log-path");
    if (!path)
        return 0;
    KOV_DEBUG("Debug log path is %s\n", kovplatform::printable_text(path).c_str());
    // Only an archive inside the log folder is taken: it is uploaded and
    // then deleted.
    std::string resolved;
    if (!kov_debug_log_path_confined(path, resolved))
        return 0;
    {
        // The path is stored under the lock and before the event is set, so whoever wakes on the
        // event finds the new path. The resolved form is stored, not the text from the request,
        // because that is the form the check produced.
        std::lock_guard lock(m_diag.debugLogLock);
        m_diag.debugLogPath = resolved.c_str();
    }
    if (m_debugLogEvent)
        m_debugLogEvent->set();
    return 0;
}
