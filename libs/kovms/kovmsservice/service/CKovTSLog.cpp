/*
 * Keeps the latest facts of a connection attempt under one mutex, so threads can update them
 * concurrently; a null text is stored as an empty one.
 */
#include "CKovTSLog.h"

#include "kov_log.h"

int CKovTSLog::Start(const char* osVersion, const char* hostId, const char* clientVersion) {
    std::lock_guard lock(m_lock);
    m_strOsVersion = osVersion ? osVersion : "";
    m_strHostId = hostId ? hostId : "";
    m_strClientVersion = clientVersion ? clientVersion : "";
    KOV_DEBUG("Troubleshooting log started\n");
    return 0;
}

// Only the newest error text is kept, replacing the one before; context and detail go to the debug
// line and are not stored.
void CKovTSLog::AddError(const char* text, const char* context, const char* detail) {
    std::lock_guard lock(m_lock);
    m_strLastError = text ? text : "";
    KOV_DEBUG("Troubleshooting error recorded (context %s, detail %s)\n", context ? context : "",
              detail ? detail : "");
}

void CKovTSLog::SetConfigRefresh(bool refresh) {
    std::lock_guard lock(m_lock);
    m_bConfigRefresh = refresh;
}

void CKovTSLog::SetCurrentStage(const char* stage) {
    std::lock_guard lock(m_lock);
    m_strStage = stage ? stage : "";
}
