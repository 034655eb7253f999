// The client's history kept in the settings, and the client state for the
// diagnostics report.
#include "periphery/kov_client_history.h"

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tunnel/CControlManager.h"
#include "tunnel/CClientConfig.h"
#include "CKovRegKey.h"
#include "periphery/CKovTSLog.h"
#include "kov_log.h"
#include "tunnel/kov_parse_version.h"
#include "kovplatform/platform_error.h"

namespace {

// ParseDisable and AddDisable both trim from the front down to this size, so an eleventh entry
// pushes out the first.
constexpr size_t kMaxDisableHistory = 10;

// A PlatformError is logged and turned into empty text, so CheckInstall cannot tell a failed read
// from an empty value and takes the same branch for both.
std::string read_history_setting(const char* container, const char* name) {
    try {
        return CKovRegKey::ReadText(container, name, 256);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read %s, error 0x%X: %s\n", name, error.code(), error.what());
        return std::string();
    }
}

// A PlatformError ends here after being logged, so the history held in memory still changes when
// storing it fails.
void write_history_setting(const char* container, const char* name, const std::string& value) {
    try {
        CKovRegKey(container, 1).SetRegValue(name, value.c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write %s, error 0x%X: %s\n", name, error.code(), error.what());
    }
}

// The install history when the stored version differs from the client's.
std::string version_change(const std::string& stored, const char* client) {
    // Both start zeroed, so a parse that writes nothing still leaves defined values to compare.
    kov_version now{};
    kov_version before{};
    const bool clientParsed = kov_parse_version(client, &now) == 0;
    kov_parse_version(stored.c_str(), &before);
    // Upgrade needs a client version that parses and a stored one that compares lower; every other
    // outcome is recorded as a downgrade. Stored 5.1.0 against client 5.2.0 gives "Upgrade", the
    // reverse "Downgrade".
    const bool upgrade = clientParsed && kov_compare_versions(before, now) < 0;
    write_history_setting("KovSetup", "InstallHistory", upgrade ? "Upgrade" : "Downgrade");
    if (upgrade)
        KOV_DEBUG("QV client is upgraded from %s to %s\n", stored.c_str(), client);
    else
        KOV_DEBUG("QV client is downgraded from %s to %s\n", stored.c_str(), client);
    // With the client's version stored as the current one, the next CheckInstall finds the two
    // equal and does not record the change again. The old version moves to PreviousVersion, from
    // which later runs rebuild the text.
    write_history_setting("KovSetup", "CurrentVersion", client);
    write_history_setting("KovSetup", "PreviousVersion", stored);
    return std::string(upgrade ? "Upgrade" : "Downgrade") + " from " + stored + " to " + client;
}

}  // namespace

void KovClientHistory::CheckInstall(const char* clientVersion) {
    const char* client = clientVersion;
    const std::string history = read_history_setting("KovSetup", "InstallHistory");
    std::string text;
    if (!history.empty()) {
        const std::string current = read_history_setting("KovSetup", "CurrentVersion");
        // The versions are compared as plain text here; version_change parses them only to find
        // the direction.
        if (current != client) {
            text = version_change(current, client);
        } else if (history == "Fresh Install") {
            text = history;
        } else {
            const std::string previous = read_history_setting("KovSetup", "PreviousVersion");
            // For history "Upgrade", previous 5.1.0 and client 5.2.0 this gives "Upgrade from
            // 5.1.0 to 5.2.0", the same text version_change returned when it recorded the change.
            text = previous.empty() ? history : history + " from " + previous + " to " + client;
        }
    } else {
        // Without an install history, a portal already in the settings is taken as the sign of an
        // earlier install. Its version is unknown, so PreviousVersion is stored empty and later
        // runs report the bare word.
        const bool portalPreset = !read_history_setting("KovSetup", "Portal").empty();
        text = portalPreset ? "Upgrade" : "Fresh Install";
        write_history_setting("KovSetup", "InstallHistory", text);
        KOV_DEBUG(portalPreset ? "QV client is upgraded\n" : "QV client is fresh installed\n");
        write_history_setting("KovSetup", "CurrentVersion", client);
        write_history_setting("KovSetup", "PreviousVersion", "");
    }
    // The settings work is finished by now; the lock covers only the swap of the text that
    // InstallHistory copies out.
    std::lock_guard lock(lock_);
    install_ = text.c_str();
}

CString KovClientHistory::InstallHistory() {
    std::lock_guard lock(lock_);
    return install_;
}

// Appends to the entries already held instead of replacing them; null counts as empty text.
void KovClientHistory::ParseDisable(const char* text) {
    std::lock_guard lock(lock_);
    const std::string history = text ? text : "";
    size_t start = 0;
    // The last piece sets start one past the size, which ends the loop: "D100&E200" has 9
    // characters, and start goes 0, 5, 10.
    while (start <= history.size()) {
        size_t end = history.find('&', start);
        if (end == std::string::npos)
            end = history.size();
        // Empty pieces, as from "&&" or a trailing '&', are dropped, so each entry has at least
        // the letter that AddClientStateToReport skips.
        if (end > start)
            disable_.emplace_back(history.substr(start, end - start).c_str());
        start = end + 1;
    }
    while (disable_.size() > kMaxDisableHistory)
        disable_.erase(disable_.begin());
}

void KovClientHistory::AddDisable(bool disable) {
    char entry[32];
    // Gives for example "D1700000000". The letter, at most 20 characters of a 64-bit number and
    // the NUL fit the 32 bytes.
    std::snprintf(entry, sizeof entry, "%s%" PRId64, disable ? "D" : "E", static_cast<int64_t>(std::time(nullptr)));
    std::string joined;
    {
        // The lock is released before the setting is written, so readers do not wait for the
        // store; the joined copy is what gets written.
        std::lock_guard lock(lock_);
        disable_.emplace_back(entry);
        while (disable_.size() > kMaxDisableHistory)
            disable_.erase(disable_.begin());
        for (const CString& item : disable_)
            joined += (joined.empty() ? "" : "&") + std::string(item.c_str());
    }
    write_history_setting("KovQvS", "disable-history", joined);
}

std::vector<CString> KovClientHistory::DisableHistory() {
    std::lock_guard lock(lock_);
    return disable_;
}

int KovClientHistory::AddClientStateToReport() {
    CControlManager* manager = g_controlManager;
    const bool connected = host_.AgentNotifier().IsVPNConnected();
    // The configuration is consulted only while connected and with a manager present, and the
    // callback has to expect a null one.
    const bool accessRoutes = connected && manager && manager->WithConfig([](CClientConfig* config) {
        return config && config->m_bAccessRouteSplitTunnel;
    });
    const bool domainApp = manager && manager->m_bSplitTunnelDomainApp;
    const char* split = accessRoutes ? (domainApp ? "domain/app and access route based split tunnel"
                                                  : "access route based split tunnel")
                        : (connected && domainApp) ? "domain/app based split tunnel"
                                                   : "";
    const char* enforcer = host_.ConfigFlag("enforce-tavro", false) ? "enabled" : "disabled";
    tsLog_.SetClientState(InstallHistory().c_str(), enforcer, false, false, host_.LastHipSendTime(),
                          host_.LastLogoutTime(), split);
    // InstallHistory and DisableHistory each take lock_ and return copies. Holding the lock in
    // this method would deadlock, as the mutex is not recursive.
    for (const CString& entry : DisableHistory()) {
        const char* text = entry.c_str();
        // "D100" is reported as Disable at 100; any first letter other than 'D' counts as Enable.
        tsLog_.AddDisableHistoryEntry(text[0] == 'D' ? "Disable" : "Enable",
                                       static_cast<int64_t>(std::atoll(text + 1)));
    }
    return 0;
}
