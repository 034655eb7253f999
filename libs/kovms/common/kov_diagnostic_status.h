#pragma once
// What the agent is told of the diagnostic run and the report-issue upload:
// whether a diagnostic run is going on, its status and error text, and the
// progress both show. The service owns one; the diagnostic run, its
// requests and measurements, the discovery pass and the agent's replies take
// it. The error text is copied under a lock; the rest is atomic.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "CString.h"

class KovDiagnosticStatus {
public:
    KovDiagnosticStatus() = default;
    KovDiagnosticStatus(const KovDiagnosticStatus&) = delete;
    KovDiagnosticStatus& operator=(const KovDiagnosticStatus&) = delete;

    // A diagnostic run is going on (from its start until its end).
    void SetRunning(bool running) { running_ = running; }
    bool Running() const { return running_.load(); }

    // The run's status: 0 uploaded, 1 running, -1 failed.
    void SetStatus(int status) { status_ = status; }
    int Status() const { return status_.load(); }

    // The error text the agent shows.
    void SetError(const char* text) {
        std::lock_guard lock(lock_);
        error_ = text;
    }
    CString Error() const {
        std::lock_guard lock(lock_);
        return error_;
    }

    // The progress (percent) of the run or the upload.
    void SetProgress(int percent) { progress_ = percent; }
    // Adds the points to the progress, at most 100.
    void AdvanceProgress(int points) {
        int now = progress_.load();
        while (!progress_.compare_exchange_weak(now, std::min(now + points, 100))) {
        }
    }
    int Progress() const { return progress_.load(); }

    // The report-issue upload's status: 0 uploaded, 1 running, -1 failed.
    void SetReportStatus(int status) { reportStatus_ = status; }
    int ReportStatus() const { return reportStatus_.load(); }

private:
    std::atomic<int> reportStatus_{0};
    std::atomic<bool> running_{false};
    std::atomic<int> status_{0};
    std::atomic<int> progress_{0};
    mutable std::mutex lock_;
    CString error_;
};
