#pragma once
// A gateway's answer to a HIP check or HIP report.
#include "CKovBaseResp.h"

class CKovHipResp : public CKovBaseResp {
public:
    // The text of the root's child, or null.
    const char* Text(const char* name) const { return ChildText(name); }
    // The answer carries "notification" with a "hip-notification" child.
    bool HasHipNotification() const;
    // "hip-report-needed" is "yes" or "true".
    bool IsReportNeeded() const;
    // "quarantine" is "yes".
    bool IsQuarantine() const;
    // "delay" in seconds, bounded to [0, KOV_HIP_MAX_DELAY_SECONDS]; 0 when
    // absent or not a number.
    unsigned DelaySeconds() const;
};

// Bound of a gateway's "delay": one day.
inline constexpr unsigned KOV_HIP_MAX_DELAY_SECONDS = 86400;
