/*
 * Answers questions about a parsed response held in m_pRoot. HasHipNotification looks for a nested
 * object, while the others interpret text fields, where a null text means no or a delay of 0.
 */
#include "hip/CKovHipResp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kov_log.h"
#include "kov_obj.h"

bool CKovHipResp::HasHipNotification() const {
    kov_obj* notification = m_pRoot ? kov_obj_get_value(m_pRoot, "notification") : nullptr;
    return notification && kov_obj_get_value(notification, "hip-notification") != nullptr;
}

// Accepts "yes" or "true", in lower case only; IsQuarantine takes just "yes".
bool CKovHipResp::IsReportNeeded() const {
    const char* needed = Text("hip-report-needed");
    return needed && (std::strcmp(needed, "yes") == 0 || std::strcmp(needed, "true") == 0);
}

bool CKovHipResp::IsQuarantine() const {
    const char* quarantine = Text("quarantine");
    return quarantine && std::strcmp(quarantine, "yes") == 0;
}

unsigned CKovHipResp::DelaySeconds() const {
    const char* text = Text("delay");
    if (!text || !*text)
        return 0;
    errno = 0;
    char* end = nullptr;
    // Parsing stops at the first non-digit: "30s" gives 30, while "abc", "-5" and an overflowing
    // number give 0.
    long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || value < 0) {
        KOV_ERROR("The HIP check's delay is not a number; 0 is used\n");
        return 0;
    }
    if (value > KOV_HIP_MAX_DELAY_SECONDS) {
        KOV_DEBUG("The HIP check's delay %lld s is bounded to %u s\n", value, KOV_HIP_MAX_DELAY_SECONDS);
        return KOV_HIP_MAX_DELAY_SECONDS;
    }
    return static_cast<unsigned>(value);
}
