#pragma once
// VPN status values reported to the plug-in.
enum : int {
    QV_VPN_STATUS_DISCONNECTED = 0,
    QV_VPN_STATUS_CONNECTED = 1,
};
