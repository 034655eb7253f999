#pragma once
// The control manager holds the service and the agent by the interfaces
// the tunnels know; the layers above get them back as what they are.
#include "service/CKovMSService.h"
#include "service/IKovAgentSink.h"
#include "tunnel/CControlManager.h"

// The service the control manager runs; null without a manager, without a
// service, or when its host is no service (a test's stand-in).
inline CKovMSService* kov_running_service(const CControlManager* manager) {
    return manager ? dynamic_cast<CKovMSService*>(manager->kovMSService) : nullptr;
}

// The plug-in side the control manager reports to, as the service speaks
// to it; null without a manager or an agent, or when the agent serves only
// the tunnels.
inline IKovAgentSink* kov_agent_sink(const CControlManager* manager) {
    return manager ? dynamic_cast<IKovAgentSink*>(manager->GetAgentSink()) : nullptr;
}

// The same of the running control manager (g_controlManager).
inline IKovAgentSink* kov_running_agent_sink() {
    CControlManager* manager = g_controlManager;
    return kov_agent_sink(manager);
}
