#pragma once
// What the parts tell the agent, and read back of what it was told: a reply
// of a kind, the status text, the VPN status, the last error and the local
// system error, the message of the next reply. The service is the one
// implementation (its replies go out on the agent's connection).
#include "CString.h"

class CKovGateway;

class IKovAgentNotifier {
public:
    // Builds the reply of the kind and sends it on the socket (0: the
    // agent's own); gateway names the one a gateway's reply is about. -1
    // when refused in headless mode, else the delivery's result.
    virtual int SendResponseToClient(int socket, int kind, CKovGateway* gateway = nullptr) = 0;
    // The status text the agent shows (cut to KOV_STATE_TEXT_MAX
    // characters); setting it sends a status reply, whose result it returns.
    virtual int SetState(const char* state) = 0;
    virtual CString GetState() const = 0;
    // The VPN status (QV_VPN_STATUS_*) the plug-in was last told; flag is
    // not used by this platform.
    virtual void SetVpnStatus(int status, int flag) = 0;
    virtual int GetVpnStatus() const = 0;
    // The current tunnel is up.
    virtual bool IsVPNConnected() = 0;
    // The last error: written to the event log, kept for the agent and, with
    // its context and detail, recorded for troubleshooting. code is unused.
    virtual void SetLastError(const char* text, int code, const char* context, const char* detail) = 0;
    virtual CString GetLastError() const = 0;
    // Replaces the last error the agent reads as it stands: no log line and
    // no record (a SAML error the portal reported, for the next reply).
    virtual void ReplaceLastError(const char* text) = 0;
    // The platform's error code of the last failed local operation (0: none).
    virtual void SetLocalSystemError(int code) = 0;
    virtual int GetLocalSystemError() const = 0;
    // The message of the next reply (a prompt's text, a gateway's name).
    virtual void SetResponseMsg(const char* message) = 0;

protected:
    ~IKovAgentNotifier() = default;
};
