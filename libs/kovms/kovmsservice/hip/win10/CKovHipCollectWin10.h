#pragma once
// The HIP collector of this platform: only the check thread runs, and the
// report is built in process from what the platform layer knows of the host.
#include "hip/CKovHipCollect.h"

class CKovHipCollectWin10 : public CKovHipCollect {
public:
    CKovHipCollectWin10(IKovHostInformationHost* host, KovHostInformation* reports, KovPortal* portal,
                        const KovServiceMode* mode);
    ~CKovHipCollectWin10() override;

    int Start() override;
    int Stop() override;
    CString CheckHip() override;
    CString GetNicReport() override;
};
