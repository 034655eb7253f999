#pragma once
// The proxy settings a portal request brings besides the proxy record:
// auto-detect, the PAC URL, the bypass list and the static proxy text, kept
// as the active ones and, while the portal's "use-proxy" is off, as pending
// ones that the configuration intake switches on when the portal turns the
// proxy on.
#include <string>

#include "CString.h"

struct KovProxyTexts {
    bool autoDetect = false;
    CString pacUrl;       // at most 1,023 characters
    CString bypass;       // at most 2,047 characters
    CString staticProxy;  // at most 1,023 characters

    void Clear() { *this = KovProxyTexts{}; }
};

struct KovProxySettings {
    KovProxyTexts active;
    KovProxyTexts pending;
    CString pendingUser;      // at most 127 characters
    CString pendingPassword;  // secret; at most 127 characters
    // The PAC script last fetched and the URL it came from; whether it
    // failed to give an answer in this connect (a new portal request
    // clears that).
    std::string pacScriptUrl;
    std::string pacScript;
    bool pacScriptFailed = false;

    void ClearPending();
    ~KovProxySettings() { ClearPending(); }
};

// A bypass list as the platform writes it ("host;*.domain;<local>", also
// separated by commas or blanks; entries may carry a scheme and a port) in
// libcurl's no-proxy form: the names and addresses separated by commas,
// "*.domain" as ".domain". Entries libcurl cannot express ("<local>", other
// wildcards) are left out and named in skipped (blank-separated).
std::string kov_proxy_bypass_to_no_proxy(const std::string& bypass, std::string* skipped = nullptr);

// Whether the host (a name or an address) is on the bypass list, as
// libcurl matches its no-proxy list: "*", the name itself, or a name of
// which an entry is the domain.
bool kov_proxy_bypassed(const std::string& bypass, const std::string& host);
