#pragma once
// The control manager of this platform: creates the Windows 10 service and
// tunnel classes (it builds the service, so it lives beside it).
#include <string>

#include "tunnel/CControlManager.h"

class VpnPacketHandlerWin10;

class CControlManagerWin10 : public CControlManager {
public:
    CControlManagerWin10() = default;
    ~CControlManagerWin10() override = default;

    int StartServer() override;
    std::string StartFailure() const override { return m_startFailure; }
    bool IsTunnelFallbackAllowed() override { return m_bFallbackAllowed.load(); }
    CKovMSVpn* CreateIPSecTunnel() override;
    CKovMSVpn* CreateSSLTunnel() override;

protected:
    VpnPacketHandlerWin10* PacketHandlerOf(CKovMSVpn* vpn) override;

private:
    std::string m_startFailure;  // read and written under the agent's lock
};
