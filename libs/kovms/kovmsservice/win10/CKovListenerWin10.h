#pragma once
// The agent channel of this platform: replies go in process to the plug-in.
#include "CKovListener.h"

class CKovListenerWin10 : public CKovListener {
public:
    explicit CKovListenerWin10(CKovMSService* owner) : CKovListener(owner) {}
    ~CKovListenerWin10() override = default;
};
