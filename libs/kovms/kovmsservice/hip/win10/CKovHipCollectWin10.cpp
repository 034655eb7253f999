/*
 * Builds the HIP report in process: CheckHip gathers the host's facts, turns them into text and,
 * unless the system has slept meanwhile, stores the text and wakes the report thread. Starting and
 * stopping go straight to the base class. The service pointer may be null; the report is then
 * built with the client version and host name unset and the empty network block.
 */
#include "hip/win10/CKovHipCollectWin10.h"

#include <ctime>
#include <string>

#include "hip/kov_hip_report.h"
#include "hip/kov_host_information_host.h"
#include "kov_log.h"
#include "kov_device_identity.h"

namespace {
constexpr size_t kLogPiece = 2010;
}

CKovHipCollectWin10::CKovHipCollectWin10(IKovHostInformationHost* host, KovHostInformation* reports,
                                         KovPortal* portal, const KovServiceMode* mode)
    : CKovHipCollect(host, reports, portal, mode) {
    if (host)
        m_strOsDescription = host->DeviceIdentity().GetOsVersion();
}

CKovHipCollectWin10::~CKovHipCollectWin10() {
    // The stop belongs in this destructor: once its body ends, virtual calls to CheckHip and
    // GetNicReport no longer reach this class.
    CKovHipCollectWin10::Stop();
}

int CKovHipCollectWin10::Start() {
    return CKovHipCollect::Start();
}

int CKovHipCollectWin10::Stop() {
    return CKovHipCollect::Stop();
}

CString CKovHipCollectWin10::GetNicReport() {
    std::string block = m_service ? m_service->DeviceIdentity().GetNetworkInterfaces() : std::string();
    if (block.empty())
        block = kov_hip_empty_nic_block();
    return CString(block.c_str());
}

CString CKovHipCollectWin10::CheckHip() {
    KovHipHostFacts facts;
    if (m_service) {
        facts.clientVersion = m_service->DeviceIdentity().GetClientVersion();
        facts.hostName = m_service->DeviceIdentity().GetComputerNameEscaped();
    }
    {
        // Held for the copy alone, so the network query and the building of the report run without
        // the lock.
        std::lock_guard lock(m_lock);
        facts.osDescription = m_strOsDescription.c_str();
    }
    facts.nicBlock = GetNicReport().c_str();
    time_t now = time(nullptr);
    if (!localtime_r(&now, &facts.generated))
        KOV_ERROR("GetHipReportHead(): failed to get localtime. Error: %d\n", errno);
    CString report(kov_hip_build_report(facts).c_str());
    // After a sleep the caller still gets the text, but it is neither stored nor announced to the
    // report thread.
    if (m_bSlept.load()) {
        KOV_INFO("Detected system resumed from sleep/hibernation during hip checking. Discard this hip report.\n");
        return report;
    }
    KOV_DEBUG("write hip file now\n");
    if (kov_debug_level >= 6) {
        const std::string text = report.c_str();
        // A text of 5000 bytes is dumped in pieces of 2010, 2010 and 980.
        for (size_t at = 0; at < text.size(); at += kLogPiece)
            KOV_DUMP("\n%s%s%s\n", "HipMissingPatchReport.txt", "_output: ", text.substr(at, kLogPiece).c_str());
    }
    if (!report.IsEmpty()) {
        // Stored before the wake-up, so that the woken thread finds the new report.
        StoreReport(report);
        WakeHipReportThread();
    }
    return report;
}
