#pragma once
// The client's history kept in the settings: how it came to its version
// (the install history), the disable/enable history; and the client state
// they give the diagnostics report. The part owns both histories.
#include <mutex>
#include <vector>

#include "CString.h"
#include "periphery/kov_periphery_host.h"

class CKovTSLog;
class KovHipState;

class KovClientHistory {
public:
    KovClientHistory(IKovPeripheryHost& host, CKovTSLog& tsLog, const KovHipState& hipState)
        : host_(host), tsLog_(tsLog), hipState_(hipState) {}
    KovClientHistory(const KovClientHistory&) = delete;
    KovClientHistory& operator=(const KovClientHistory&) = delete;

    // Reads the install history against the client's version, recording an
    // upgrade, a downgrade or a fresh install in the settings.
    void CheckInstall(const char* clientVersion);
    CString InstallHistory();
    // Takes the stored disable history ("D"/"E" + seconds, joined by '&').
    void ParseDisable(const char* text);
    // Adds a disable (or enable) now and stores the history.
    void AddDisable(bool disable);
    std::vector<CString> DisableHistory();
    // The client state, the install and the disable history for the
    // diagnostics report; 0.
    int AddClientStateToReport();

private:
    IKovPeripheryHost& host_;
    CKovTSLog& tsLog_;
    const KovHipState& hipState_;  // the last HIP check's time
    std::mutex lock_;
    CString install_;
    std::vector<CString> disable_;  // "D"/"E" + seconds, oldest first, at most 10
};
