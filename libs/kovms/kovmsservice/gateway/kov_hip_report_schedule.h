#pragma once
// The host-information report's schedule as the discovery, the gateway list
// and the manual gateway reach it. Host information (hip/) owns the report
// thread's event and the collector's schedule and implements this; the
// others only say that a report is wanted now.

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
};
