/*
 * Passes small facts about a connect from the threads that run it to those that report on it. Each
 * group of texts has a mutex of its own, while the start time is a lock-free atomic. A Note call
 * overwrites the previous value, and a Take call reads and clears under one lock, so a noted text
 * is handed out once.
 */
#include "kov_connect_notes.h"

#include <utility>

void KovConnectNotes::SetCurrentStage(const char* stage) {
    std::lock_guard lock(stageLock_);
    stage_ = stage ? stage : "";
}

CString KovConnectNotes::GetCurrentStage() const {
    std::lock_guard lock(stageLock_);
    return stage_;
}

void KovConnectNotes::NoteVpnEventError(KovVpnEvent event, const char* text) {
    std::lock_guard lock(errorLock_);
    // The enumerator is the array index, so a fourth event needs a larger array.
    vpnEventErrors_[static_cast<int>(event)] = text ? text : "";
}

CString KovConnectNotes::TakeVpnEventError(KovVpnEvent event) {
    std::lock_guard lock(errorLock_);
    CString& slot = vpnEventErrors_[static_cast<int>(event)];
    CString text;
    if (!slot.IsEmpty() && slot != "_")
        text = slot;
    slot.Empty();
    return text;
}

void KovConnectNotes::NoteMustShowError(const char* text, bool levelInfo) {
    std::lock_guard lock(mustShowLock_);
    // Level and text change under one lock, so a Take gets a matching pair.
    mustShowLevelInfo_ = levelInfo;
    mustShowError_ = text ? text : "";
}

void KovConnectNotes::TakeMustShowError(CString& text, bool& levelInfo) {
    std::lock_guard lock(mustShowLock_);
    text = mustShowError_;
    mustShowError_.Empty();
    levelInfo = mustShowLevelInfo_.load();
}

int64_t KovConnectNotes::StartClock(int64_t now) {
    int64_t expected = 0;
    // The exchange succeeds only from 0: after StartClock(100), StartClock(160) still returns 100.
    connectTime_.compare_exchange_strong(expected, now);
    return connectTime_.load();
}

void KovConnectNotes::NoteGatewayFailure(GatewayFailure failure) {
    std::lock_guard lock(failureLock_);
    failure_ = std::move(failure);
}

KovConnectNotes::GatewayFailure KovConnectNotes::TakeGatewayFailure() {
    std::lock_guard lock(failureLock_);
    GatewayFailure taken = std::move(failure_);
    // A moved-from object need not be empty, so it is reset explicitly.
    failure_ = GatewayFailure{};
    return taken;
}
