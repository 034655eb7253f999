#pragma once
// The troubleshooting log: the record of one connection attempt that the
// troubleshooting report is built from.
#include <mutex>

#include "CString.h"

class CKovTSLog {
public:
    CKovTSLog() = default;
    ~CKovTSLog() = default;
    CKovTSLog(const CKovTSLog&) = delete;
    CKovTSLog& operator=(const CKovTSLog&) = delete;

    // Starts the record with the client's identity; 0.
    int Start(const char* osVersion, const char* hostId, const char* clientVersion);
    // Records an error with its context and detail.
    void AddError(const char* text, const char* context, const char* detail);

    void SetConfigRefresh(bool refresh);
    void SetCurrentStage(const char* stage);

private:
    std::mutex m_lock;
    CString m_strOsVersion;
    CString m_strHostId;
    CString m_strClientVersion;
    CString m_strStage;
    CString m_strLastError;
    bool m_bConfigRefresh = false;
};
