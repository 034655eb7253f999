#pragma once
// The portal configuration's settings that the tunnel configuration reads,
// as values taken when a gateway's configuration answer is applied.
#include "CString.h"

struct KovTunnelPortalSettings {
    // "third-party-vpn-clients": the comma-separated VPN clients that may
    // run beside the tunnel (empty: none named).
    CString otherVpnClients;
};
