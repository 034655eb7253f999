#pragma once
// What a connect leaves for the troubleshooting record and the agent's
// status replies: the stage the connect is in ("Portal login", "Gateway
// login", "Tunnel creation"...), the error texts of the VPN events around a
// connect and a disconnect, and the error the agent must show (a
// quarantine's message), kept until a status reply takes them; when the
// tunnel came up, and the gateway failure the agent is told of.
// The service owns one; the parts that run a connect write to it.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "CString.h"

enum class KovVpnEvent { PreConnect, PostConnect, PreDisconnect };

class KovConnectNotes {
public:
    void SetCurrentStage(const char* stage);
    CString GetCurrentStage() const;

    // The event's error text ("_": the event ran without error); null
    // counts as empty.
    void NoteVpnEventError(KovVpnEvent event, const char* text);
    // The event's error text, emptied; "_" and empty give an empty text.
    CString TakeVpnEventError(KovVpnEvent event);

    // The error the agent must show with the next status reply, and its
    // level (info: a notice, else an error); null counts as empty.
    void NoteMustShowError(const char* text, bool levelInfo);
    // The error, emptied, and its level (which stays).
    void TakeMustShowError(CString& text, bool& levelInfo);
    bool MustShowLevelInfo() const { return mustShowLevelInfo_.load(); }
    // When the tunnel came up (seconds since 1970; 0: not up). StartClock
    // sets it to now unless it is set, and gives it.
    void SetConnectTime(int64_t seconds) { connectTime_.store(seconds); }
    int64_t StartClock(int64_t now);
    // A connect made with the cached configuration asks the agent, once, to
    // check its version.
    void AskVersionCheck() { versionCheck_.store(true); }
    bool TakeVersionCheck() { return versionCheck_.exchange(false); }

    // The gateway that failed, its kind and the error, kept until the
    // gateway-failed reply takes them.
    struct GatewayFailure {
        CString type;
        CString name;
        CString error;
    };
    void NoteGatewayFailure(GatewayFailure failure);
    GatewayFailure TakeGatewayFailure();

private:
    std::atomic<int64_t> connectTime_{0};
    std::atomic<bool> versionCheck_{false};
    std::mutex failureLock_;
    GatewayFailure failure_;
    mutable std::mutex stageLock_;
    CString stage_;
    std::mutex errorLock_;
    CString vpnEventErrors_[3];
    std::mutex mustShowLock_;
    CString mustShowError_;
    std::atomic<bool> mustShowLevelInfo_{false};
};
