#pragma once
// The HIP collector of this platform.
#include "CKovHipCollect.h"

class CKovHipCollectWin10 : public CKovHipCollect {
public:
    explicit CKovHipCollectWin10(CKovMSService* service) : CKovHipCollect(service) {}
    ~CKovHipCollectWin10() override = default;
};
