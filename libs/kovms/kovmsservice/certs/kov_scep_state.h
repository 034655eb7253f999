#pragma once
// The state of the SCEP enrolment: the client certificate the portal issues.
#include <atomic>
#include <cstdint>
#include <functional>

#include "CString.h"

struct KovScepState {
    bool retried = false;            // one retry until the next user is set
    // The gateways' one retry after a refused certificate, until the next
    // user is set (gateway logins run on several threads).
    std::atomic<bool> gatewayRetried{false};
    int32_t remainingValidity = 0;   // seconds, from the last ScepImport
    CString certName;                // MD5 of "<portal>_<user>" in "%x" bytes
    CString issuerSetting, passSetting, thumbprintSetting;
    CString certPath, pkcs12Path;    // the SCEP files in the local folder
    CString ccCertPath, ccPkcs12Path;
    CString issuerName;
    // Seconds since 1970 for the validity check (empty: the system
    // clock); tests set their own.
    std::function<int64_t()> clock;
    int retryWaitMs = 5000;          // before the retry's enrolment
    int renewWaitMs = 12000;         // for network discovery before a renewal
};
