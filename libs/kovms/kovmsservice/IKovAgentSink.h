#pragma once
// What the service asks of the plug-in object (the agent role in this
// process). The control manager holds one; without one every call does
// nothing and answers the neutral value.
#include "CString.h"

class IKovAgentSink {
public:
    virtual ~IKovAgentSink() = default;

    // Removes the credentials saved in the credential vault.
    virtual void ClearCredential() {}
    // The saved credential; true when it gave a user name and a password.
    virtual bool GetCredential(CString& /*user*/, CString& /*password*/) { return false; }
    // Ends the platform's waiting connect with the outcome.
    virtual void OnConnectionFinished(bool /*connected*/, const char* /*message*/) {}
    // Whether a tunnel transport is associated with the VPN channel.
    virtual bool HasTunnelTransport() { return false; }
    // The plug-in's VPN status (1 connected, 0 disconnected) and its message.
    virtual void SetVpnStatus(int /*status*/, const char* /*message*/) {}
};
