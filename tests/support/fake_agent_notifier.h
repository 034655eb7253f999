#pragma once
// An agent notifier for tests that run a part without the service: keeps
// what it is told (the status text, the VPN status, the last error and the
// local system error) and notes each reply, status and error in its call
// log; nothing goes to an agent.
#include <string>

#include "CString.h"
#include "call_log.h"
#include "kov_agent_notifier.h"

namespace kovtest {

class FakeAgentNotifier : public IKovAgentNotifier, public CallLog {
public:
    int SendResponseToClient(int, int kind, CKovGateway* = nullptr) override {
        Note("SendResponseToClient " + std::to_string(kind));
        return 0;
    }
    int SetState(const char* text) override {
        Note(std::string("SetState ") + (text ? text : ""));
        state = text;
        return 0;
    }
    CString GetState() const override { return state; }
    void SetVpnStatus(int status, int) override {
        Note("SetVpnStatus " + std::to_string(status));
        vpnStatus = status;
    }
    int GetVpnStatus() const override { return vpnStatus; }
    bool IsVPNConnected() override { return vpnConnected; }
    void SetLastError(const char* text, int, const char*, const char*) override {
        Note(std::string("SetLastError ") + (text ? text : ""));
        lastError = text;
    }
    CString GetLastError() const override { return lastError; }
    void ReplaceLastError(const char* text) override {
        Note(std::string("ReplaceLastError ") + (text ? text : ""));
        lastError = text;
    }
    void SetLocalSystemError(int code) override {
        Note("SetLocalSystemError " + std::to_string(code));
        localSystemError = code;
    }
    int GetLocalSystemError() const override { return localSystemError; }
    void SetResponseMsg(const char* message) override { Note(std::string("SetResponseMsg ") + (message ? message : "")); }

    CString state;
    int vpnStatus = 0;
    bool vpnConnected = false;
    CString lastError;
    int localSystemError = 0;
};

}  // namespace kovtest
