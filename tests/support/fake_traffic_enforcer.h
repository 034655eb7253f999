#pragma once
// The traffic enforcer for tests that run a part without the service: it
// loads nothing and notes each call in its call log; the quarantine a part
// reports is kept so that a test can read it back.
#include "call_log.h"
#include "gateway/kov_traffic_enforcer.h"

namespace kovtest {

class FakeTrafficEnforcer : public IKovTrafficEnforcer, public CallLog {
public:
    void ControlQvEnforcer() override { Note("ControlQvEnforcer"); }
    void UpdateQvEnforcer() override { Note("UpdateQvEnforcer"); }
    void SetQuarantine(bool isQuarantined, bool isBlock, CKovGateway*) override {
        Note("SetQuarantine");
        quarantined = isQuarantined;
        block = isBlock;
    }
    bool IsQuarantined() const override { return quarantined; }
    bool IsQuarantineBlock() const override { return block; }
    void ClearQuarantineBlock() override {
        Note("ClearQuarantineBlock");
        block = false;
    }
    void UpdateDisableQv(int) override { Note("UpdateDisableQv"); }
    void UpdateDisableQvSetting(int) override { Note("UpdateDisableQvSetting"); }
    void AddDisableHistory(bool) override { Note("AddDisableHistory"); }
    void CheckAgentDisableLog() override { Note("CheckAgentDisableLog"); }

    bool quarantined = false;
    bool block = false;
};

}  // namespace kovtest
