#include "CKovHipCollect.h"

#include "CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

CKovHipCollect::CKovHipCollect(CKovMSService* service) : m_service(service) {}

CKovHipCollect::~CKovHipCollect() = default;

int CKovHipCollect::Init() {
    m_checkIntervalMs = KOV_HIP_CHECK_INTERVAL_MS;
    try {
        m_checkEvent = std::make_unique<kovplatform::Event>(kovplatform::EventReset::Auto, false);
        m_quitEvent = std::make_unique<kovplatform::Event>(kovplatform::EventReset::Manual, false);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot create HIP events, error 0x%X: %s\n", error.code(), error.what());
        return -1;
    }
    if (m_service)
        m_strOsDescription = m_service->GetOsVersion();
    return 0;
}

int CKovHipCollect::Start() {
    KOV_DEBUG("HIP check thread is not available yet\n");
    return 0;
}

int CKovHipCollect::Stop() {
    if (m_quitEvent)
        m_quitEvent->set();
    return 0;
}

CString& CKovHipCollect::GetHipReport(CString& out) {
    std::lock_guard lock(m_lock);
    out = m_strReport;
    return out;
}

bool CKovHipCollect::HasHipReport() const {
    std::lock_guard lock(m_lock);
    return !m_strReport.IsEmpty();
}

CString& CKovHipCollect::GetHipCheckInterval(CString& out) const {
    out.Format("%u", m_checkIntervalMs);
    return out;
}

void CKovHipCollect::SetScheduleFlag(bool flag) {
    KOV_DEBUG("Set HIP schedule flag to %d\n", flag ? 1 : 0);
    m_bScheduleFlag = flag;
}

void CKovHipCollect::SetHipCheckEvent() {
    {
        std::lock_guard lock(m_lock);
        m_bScheduleFlag = false;
    }
    if (m_checkEvent)
        m_checkEvent->set();
}

void CKovHipCollect::CheckHipTimeoutAfterSleep() {
    KOV_DEBUG("HIP check after sleep is not available yet\n");
}

void CKovHipCollect::RequestMissingPatchCheck() {
    {
        std::lock_guard lock(m_lock);
        m_bMissingPatchCheck = true;
        m_bMissingPatchCheckFull = true;
    }
    if (m_checkEvent)
        m_checkEvent->set();
}
