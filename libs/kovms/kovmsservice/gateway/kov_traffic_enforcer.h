#pragma once
// The traffic enforcer and the quarantine it carries out, as the portal,
// gateway, discovery and periphery parts see them: loading it as the
// configuration says, the quarantine a portal or gateway reports, the
// user's disabling of it and its record. The work drives the platform, so
// it stays in the service, which implements this interface.
class CKovGateway;

class IKovTrafficEnforcer {
public:
    virtual ~IKovTrafficEnforcer() = default;

    // Loads the enforcer when the configuration's "enforce-tavro" asks for
    // it (and notes it unloaded otherwise).
    virtual void ControlQvEnforcer() = 0;
    // Loads the enforcer unless it is loaded already.
    virtual void UpdateQvEnforcer() = 0;

    // The quarantine a portal's or gateway's answer reports (block: no
    // connect from an external network); gateway names the reporter for the
    // troubleshooting error, or is null.
    virtual void SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) = 0;
    virtual bool IsQuarantined() const = 0;
    virtual bool IsQuarantineBlock() const = 0;
    // Lifts the block alone (a gateway answered again).
    virtual void ClearQuarantineBlock() = 0;

    // The user's disabling: the enforcer's own setting and the agent's one.
    virtual void UpdateDisableQv(int disabled) = 0;
    virtual void UpdateDisableQvSetting(int disabled) = 0;
    // Records a disabling (or its end) in the client history.
    virtual void AddDisableHistory(bool disable) = 0;
    // Logs the agent's disable state once it changed.
    virtual void CheckAgentDisableLog() = 0;
};
