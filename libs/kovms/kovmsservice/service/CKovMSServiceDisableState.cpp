// The agent's disable state and its pending record, the traffic enforcer
// (not available on this platform), FIPS-disabled mode, and two helpers of
// the reply builder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/kov_disable_log.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_obj.h"
#include "kov_protected_file.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Keeps the agent's disabled state in the registry, reports a stored disable record to the
// gateways, and handles the enforcer and FIPS-disabled modes. Writes go through one helper that
// logs a platform error instead of passing it on, so callers carry on after a failed write. The
// disable setting exists in two containers, Settings and KovQvS, each with its own writer.
// FIPS-disabled mode needs both a stored value and a flag in memory, which are set by different
// methods. The enforcer stays off here, whatever the configuration asks for.
void write_disable_setting(const char* container, const char* name, const char* value) {
    try {
        CKovRegKey key(container, 1);
        key.SetRegValue(name, value);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write %s of %s, error 0x%X: %s\n", name, container, error.code(), error.what());
    }
}

// A child element's text, or null.
const char* doc_text(CObjDB& doc, const char* name) {
    return doc.GetString(name);
}

}  // namespace

void CKovMSService::LoadDisableHistory(const char* history) {
    ParseDisableHistory(history);
}

void CKovMSService::UpdateDisableQvSetting(int disabled) {
    char text[16];
    kov_snprintf(text, sizeof text, "%d", disabled);
    write_disable_setting("Settings", "disable-tavro", text);
    KOV_DUMP("CKovMSServiceWin::UpdateDisableQvSetting() - bDisabled=%d.\n", disabled);
}

// Writes the KovQvS copy. IsQvDisabledFromUI reads the Settings copy, so the 0 that
// ProcessServerHello writes here does not change its answer.
void CKovMSService::UpdateDisableQv(int disabled) {
    char text[16];
    kov_snprintf(text, sizeof text, "%d", disabled);
    write_disable_setting("KovQvS", "disable-tavro", text);
    KOV_DUMP("UpdateDisableQv() - bDisabled=%d.\n", disabled);
}

// A value counts as disabled only if it reads as a nonzero number. "1" gives true, while "0", a
// missing value or a word such as "yes", which atoi turns into 0, gives false.
bool CKovMSService::IsQvDisabledFromUI() {
    std::string value = CKovRegKey::ReadText("Settings", "disable-tavro", 256);
    if (!value.empty() && atoi(value.c_str()) != 0) {
        KOV_DEBUG("QV is disabled.\n");
        return true;
    }
    return false;
}

void CKovMSService::CheckIfQvIsDisabled() {
    bool disabled = IsQvDisabledFromUI();
    SetAgentEnabled(!disabled);
    if (disabled)
        KOV_DEBUG("QV is disabled, Enforcer unblocking.\n");  // no enforcer to unblock here
}

// Sends a pending disable record to the gateways and deletes its file only after the send has
// succeeded. Every earlier return leaves the file in place, so a later call can try again. The
// record must have user, time and reason, though only the time and the reason are sent.
void CKovMSService::CheckAgentDisableLog() {
    char* text = nullptr;
    if (!kov_read_text_from_file(kDisableLogFile, 0, 0, nullptr, &text))
        return;
    // Takes ownership of the buffer that the reader allocated, so that the many early returns
    // below all free it.
    std::unique_ptr<char[]> owned(text);
    if (!text) {
        KOV_ERROR("CKovMSService::CheckAgentDisableLog(): pBuf is NULL.\n");
        return;
    }

    CObjDB doc(GetMemStats(), "agent-disabled");
    // An HTML page in place of a record is turned away before the parser sees it.
    if (std::strstr(text, "</html>")) {
        KOV_ERROR("Found </html> tag.\n");
        KOV_ERROR("Not compatible xml. Do not SetDoc. buf is \n%s\n", text);
        return;
    }
    if (!doc.SetDoc(text)) {
        KOV_ERROR("CKovMSService::CheckAgentDisableLog(): failed to SetDoc. Message: %s\n", doc.GetErrorText());
        return;
    }
    const char* user = doc_text(doc, "user");
    if (!user) {
        KOV_ERROR("user is missing.\n");
        return;
    }
    const char* time = doc_text(doc, "time");
    if (!time) {
        KOV_ERROR("time is missing.\n");
        return;
    }
    KOV_DEBUG("Disable timestamp %s.\n", time);
    std::string timestamp = time;
    // Removes the first line break only: "12:00\n" becomes "12:00", while a second break would
    // stay.
    if (size_t newline = timestamp.find('\n'); newline != std::string::npos) {
        KOV_DEBUG("Erase newling for timestamp.\n");
        timestamp.erase(newline, 1);
    }
    KOV_DEBUG("New timestamp. %s\n", timestamp.c_str());
    const char* reason = doc_text(doc, "reason");
    if (!reason) {
        KOV_ERROR("reason is missing.\n");
        return;
    }
    const std::string encodedReason = kov_url_encoded(reason);

    if (!m_gwList || !m_gwList->SendMessageToGateways(timestamp.c_str(), encodedReason.c_str()))
        return;  // kept for the next pass
    std::string path = kov_protected_file_path(kDisableLogFile);
    if (!path.empty() && std::remove(path.c_str()) == 0)
        KOV_DEBUG("the file %s is deleted.\n", path.c_str());
    else
        KOV_ERROR("failed to delete the file %s, error %d\n", path.c_str(), errno);
}

// Both paths leave the enforcer marked as off. The configuration only decides which messages are
// logged.
void CKovMSService::ControlQvEnforcer() {
    if (!GetConfigAttrValueBool("enforce-tavro", false)) {
        KOV_DEBUG("Enforcer is not enabled\n");
        m_mode.SetEnforcerEnabled(false);
        return;
    }
    KOV_DEBUG("CKovMSService::ControlQvEnforcer() Loading QvEnforcer\n");
    // Neither installing nor loading the enforcer modules is possible here.
    KOV_INFO("CKovMSService::ControlQvEnforcer() QvEnforcer is not supported!\n");
    KOV_INFO("CKovMSService::ControlQvEnforcer() QvEnforcer is not supported!\n");
    m_mode.SetEnforcerEnabled(false);
}

// Since ControlQvEnforcer never turns the mark on, a call that finds it off tries again, logs
// again and still ends with it off.
void CKovMSService::UpdateQvEnforcer() {
    if (m_mode.EnforcerEnabled())
        return;
    KOV_INFO("KovMSService::UpdateQvEnforcer() - enforcer needs to be loaded first!\n");
    ControlQvEnforcer();
    if (!m_mode.EnforcerEnabled())
        KOV_INFO("KovMSService::UpdateQvEnforcer() - enforcer is unloaded, and cannot enforce!\n");
}

// Leaves FIPS-CC mode and stores the failure before the agent is told, so that the stored values
// are there when the notice goes out. With notify false the stored "yes" alone does not make
// IsInFipsDisabledMode true; that takes a NotifyQvaFipsStatus call in this process.
void CKovMSService::EnterIntoFipsDisabledMode(const char* message, bool notify) {
    m_mode.SetFipsCcActive(false);
    const char* text = message ? message : "";
    KOV_ERROR("%s\n", text);
    LogEventInfo("%s\n", text);
    write_disable_setting("Settings", "fips-cc-mode-qvs-selftest-result", "failed");
    write_disable_setting("Settings", "fips-cc-mode-failed", "yes");
    if (notify)
        NotifyQvaFipsStatus();
    const CString detail = m_portal.Address().ErrorDetail();
    ProcessTroubleshootingError(
        "Tavro is disabled as it failed to enter FIPS-CC mode. If the issue persists, contact your administrator.",
        nullptr, detail.c_str());
}

void CKovMSService::NotifyQvaFipsStatus() {
    if (GetListener()) {
        KOV_DEBUG("send  KOV_SERVER_FIPS_INITIALIZATION_STATUS \n");
        SendResponseToClient(0, 44);
    }
    // Set even when there is no listener and nothing was sent, so the flag means that the notice
    // step has run, not that the agent received it.
    m_bFipsStatusSent = true;
}

bool CKovMSService::IsInFipsDisabledMode() {
    std::string value = CKovRegKey::ReadText("Settings", "fips-cc-mode-failed", 15);
    // Compares the first three characters only, so longer text beginning with "yes" also passes.
    // An empty value compares as unequal.
    return value.compare(0, 3, "yes") == 0 && m_bFipsStatusSent.load();
}

// Cuts out the first custom-checks section with its tags. In
// "<a/><custom-checks>x</custom-checks><b/>" the opening tag is at 4 and the closing one at 20;
// copying resumes at 20 + 16 = 36, which gives "<a/><b/>". Null gives an empty string, and text
// that starts with the opening tag is returned unchanged.
CString CKovMSService::StripCustomChecks(const char* text) {
    std::string copy = text ? text : "";
    if (copy.empty())
        return CString(copy.c_str());
    size_t open = copy.find("<custom-checks>");
    if (open == std::string::npos || open == 0)
        return CString(copy.c_str());
    constexpr char kClose[] = "</custom-checks>";
    size_t close = copy.find(kClose);
    if (close == std::string::npos || close < open)
        return CString(copy.c_str());  // no closing tag: kept unchanged
    // sizeof counts the terminating zero, so 1 is taken off to get the length of the closing tag.
    return CString((copy.substr(0, open) + copy.substr(close + sizeof kClose - 1)).c_str());
}
