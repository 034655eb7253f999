#pragma once
// The agent channel of this platform: never started; replies go in process
// to the plug-in's agent side.
#include "service/CKovListener.h"

class CKovListenerWin10 : public CKovListener {
public:
    explicit CKovListenerWin10(CKovMSService* owner) : CKovListener(owner) {}
    ~CKovListenerWin10() override = default;

    int Start() override { return 0; }
    int Stop() override { return 0; }
    // The plug-in's handling of the reply (0 when no plug-in is there).
    int SendResponse(const char* text) override;
};
