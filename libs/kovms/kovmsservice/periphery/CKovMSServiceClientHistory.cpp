// The client's history kept in the settings: how it came to its version,
// the last HIP report and logout times, the disable/enable history; and the
// client state they give the diagnostics report.
#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tunnel/CControlManager.h"
#include "tunnel/CClientConfig.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "tunnel/kov_parse_version.h"
#include "kovplatform/platform_error.h"

namespace {

// Both ParseDisableHistory and AddDisableHistory trim to this many entries by erasing from the
// front, so the newest ones stay.
constexpr size_t kMaxDisableHistory = 10;

// A failed read gives an empty string, so callers cannot tell an unreadable setting from one that
// is not set. For InstallHistory that means CheckInstallHistory takes its first-run branch.
std::string read_history_setting(const char* container, const char* name) {
    try {
        return CKovRegKey::ReadText(container, name, 256);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read %s, error 0x%X: %s\n", name, error.code(), error.what());
        return std::string();
    }
}

// A failed write is logged and goes no further: the text already worked out for this session still
// stands, only the stored copy is missing.
void write_history_setting(const char* container, const char* name, const std::string& value) {
    try {
        CKovRegKey(container, 1).SetRegValue(name, value.c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write %s, error 0x%X: %s\n", name, error.code(), error.what());
    }
}

// The install history when the stored version differs from the client's.
std::string version_change(const std::string& stored, const char* client) {
    kov_version now{};
    kov_version before{};
    const bool clientParsed = kov_parse_version(client, &now) == 0;
    kov_parse_version(stored.c_str(), &before);
    // Upgrade needs the client's own version to parse and the stored one to compare below it;
    // everything else is recorded as Downgrade.
    const bool upgrade = clientParsed && kov_compare_versions(before, now) < 0;
    write_history_setting("KovSetup", "InstallHistory", upgrade ? "Upgrade" : "Downgrade");
    if (upgrade)
        KOV_DEBUG("QV client is upgraded from %s to %s\n", stored.c_str(), client);
    else
        KOV_DEBUG("QV client is downgraded from %s to %s\n", stored.c_str(), client);
    // The next check finds CurrentVersion equal to the client and rebuilds this same sentence from
    // InstallHistory and PreviousVersion. With 5.1.0 stored and client 6.0.0, both give "Upgrade
    // from 5.1.0 to 6.0.0".
    write_history_setting("KovSetup", "CurrentVersion", client);
    write_history_setting("KovSetup", "PreviousVersion", stored);
    return std::string(upgrade ? "Upgrade" : "Downgrade") + " from " + stored + " to " + client;
}

}  // namespace

void CKovMSService::CheckInstallHistory() {
    const char* client = m_clientVersion;
    // InstallHistory doubles as the marker that a history was ever recorded; empty leads to the
    // first-run branch below.
    const std::string history = read_history_setting("KovSetup", "InstallHistory");
    std::string text;
    if (!history.empty()) {
        const std::string current = read_history_setting("KovSetup", "CurrentVersion");
        // This compares the texts, not the parsed versions, so any difference in spelling counts
        // as a version change.
        if (current != client) {
            text = version_change(current, client);
        } else if (history == "Fresh Install") {
            text = history;
        } else {
            const std::string previous = read_history_setting("KovSetup", "PreviousVersion");
            // PreviousVersion is empty when the first-run branch recorded the history, and then
            // the bare word, such as "Upgrade", is all there is to report.
            text = previous.empty() ? history : history + " from " + previous + " to " + client;
        }
    } else {
        // With no history, a portal already in the settings is taken as the sign of an earlier
        // client. Its version is not known, which is why PreviousVersion is stored empty.
        const bool portalPreset = !read_history_setting("KovSetup", "Portal").empty();
        text = portalPreset ? "Upgrade" : "Fresh Install";
        write_history_setting("KovSetup", "InstallHistory", text);
        KOV_DEBUG(portalPreset ? "QV client is upgraded\n" : "QV client is fresh installed\n");
        write_history_setting("KovSetup", "CurrentVersion", client);
        write_history_setting("KovSetup", "PreviousVersion", "");
    }
    // The settings are read and written before the lock is taken; it covers only the text that
    // GetInstallHistory copies.
    std::lock_guard lock(m_diag.historyLock);
    m_diag.installHistory = text.c_str();
}

CString CKovMSService::GetInstallHistory() {
    std::lock_guard lock(m_diag.historyLock);
    return m_diag.installHistory;
}

void CKovMSService::ParseDisableHistory(const char* text) {
    std::lock_guard lock(m_diag.historyLock);
    const std::string history = text ? text : "";
    size_t start = 0;
    // Empty pieces are skipped. "D100&&E200" gives "D100" from 0 to 4, nothing at 5, then "E200"
    // from 6 to 10; start becomes 11, past the size of 10, and the loop ends. The pieces are
    // appended to what the list already holds.
    while (start <= history.size()) {
        size_t end = history.find('&', start);
        if (end == std::string::npos)
            end = history.size();
        if (end > start)
            m_diag.disableHistory.emplace_back(history.substr(start, end - start).c_str());
        start = end + 1;
    }
    while (m_diag.disableHistory.size() > kMaxDisableHistory)
        m_diag.disableHistory.erase(m_diag.disableHistory.begin());
}

void CKovMSService::AddDisableHistory(bool disable) {
    char entry[32];
    // An entry is the letter and the time in seconds, such as "D1700000000". The longest is 21
    // characters and the terminator, so 32 bytes are enough.
    std::snprintf(entry, sizeof entry, "%s%" PRId64, disable ? "D" : "E", static_cast<int64_t>(std::time(nullptr)));
    std::string joined;
    {
        std::lock_guard lock(m_diag.historyLock);
        m_diag.disableHistory.emplace_back(entry);
        while (m_diag.disableHistory.size() > kMaxDisableHistory)
            m_diag.disableHistory.erase(m_diag.disableHistory.begin());
        // Joined with "&" between entries, as in "D100&E200", the form ParseDisableHistory splits
        // again. The text is built under the lock and written to the settings after it is
        // released.
        for (const CString& item : m_diag.disableHistory)
            joined += (joined.empty() ? "" : "&") + std::string(item.c_str());
    }
    write_history_setting("KovQvS", "disable-history", joined);
}

std::vector<CString> CKovMSService::GetDisableHistory() {
    std::lock_guard lock(m_diag.historyLock);
    return m_diag.disableHistory;
}

int CKovMSService::AddClientStateToTSLog() {
    CControlManager* manager = g_controlManager;
    const bool connected = IsVPNConnected();
    // Access routes count only while connected, and the callback can be handed a null config,
    // which reads as no split tunnel.
    const bool accessRoutes = connected && manager && manager->WithConfig([](CClientConfig* config) {
        return config && config->m_bAccessRouteSplitTunnel;
    });
    const bool domainApp = manager && manager->m_bSplitTunnelDomainApp;
    const char* split = accessRoutes ? (domainApp ? "domain/app and access route based split tunnel"
                                                  : "access route based split tunnel")
                        : (connected && domainApp) ? "domain/app based split tunnel"
                                                   : "";
    const char* enforcer = GetConfigAttrValueBool("enforce-tavro", false) ? "enabled" : "disabled";
    // The string returned by GetInstallHistory lives until this call ends, so its c_str() stays
    // valid for the call.
    m_tsLog.SetClientState(GetInstallHistory().c_str(), enforcer, false, false,
                           m_hipSubmit.lastHipSendTime.load(), m_settings.lastLogoutTime, split);
    for (const CString& entry : GetDisableHistory()) {
        // Entries are never empty: parsing skips empty pieces and AddDisableHistory writes a
        // letter first. So text + 1 is at worst the terminator, which atoll reads as 0.
        const char* text = entry.c_str();
        m_tsLog.AddDisableHistoryEntry(text[0] == 'D' ? "Disable" : "Enable",
                                       static_cast<int64_t>(std::atoll(text + 1)));
    }
    return 0;
}
