#pragma once
// The host-information report's schedule and its hold as the discovery, the
// gateway list, the manual gateway and the portal reach them. Host
// information (hip/) owns the report thread's events and the collector's
// schedule and implements this; the others only say that a report is wanted
// now, or hold the reports back for a while.

// Which report makes a report wanted: one the collector holds, or one it
// holds back until a network is there.
enum class KovHipReportHeld { Collected, Pending };

class IKovHipReportSchedule {
public:
    virtual ~IKovHipReportSchedule() = default;

    // The collector holds such a report.
    virtual bool HoldsReport(KovHipReportHeld held = KovHipReportHeld::Collected) const = 0;
    // A report is wanted: the collector's schedule flag is cleared, so that
    // the gateways take the next report at once, and the report thread is
    // woken.
    virtual void ReportWanted() = 0;
    // A new discovery or a manually chosen gateway: no check is scheduled
    // any more and the schedule flag is cleared.
    virtual void ClearSchedule() = 0;
    // Holds the HIP reports back (the exchanges in flight end and no sender
    // starts one) until ReleaseReports.
    virtual void HoldReports() = 0;
    virtual void ReleaseReports() = 0;
    // A new login: the collector drops its report, the next check builds
    // a new one.
    virtual void ForgetReport() = 0;
    // The HIP policy is there: the collector checks now. false when there
    // is no collector.
    virtual bool CheckNow() = 0;
};
