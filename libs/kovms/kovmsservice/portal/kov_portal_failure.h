#pragma once
// How the last portal request failed, and the cause a failed portal stage
// ends with. The failure is kept in the portal stage (KovPortalStage); the
// cause is read from it and from the portal's address as given.
#include <cstdint>
#include <string>

#include "CString.h"

struct KovPortalStage;

// Keeps the HTTP client's error of a failed pre-login or login request
// (other requests are not the portal's and leave the stage as it is).
void kov_portal_note_http_failure(KovPortalStage& stage, const char* path, uint32_t code);

// What the cause is read from besides the portal stage.
struct KovPortalFailureFacts {
    std::string portalName;  // the portal's host, else the portal as named
    int port = 443;
    CString errorDetail;     // the detail of the last portal error
    bool samlFailed = false; // a SAML login whose authentication failed
};

// The real cause of a failed portal stage, as one line; empty when none is
// known.
std::string kov_portal_failure_cause(const KovPortalStage& stage, const KovPortalFailureFacts& facts);
