/*
 * Passes service replies straight to the running plug-in, looking up the control manager on each
 * call.
 */
#include "service/win10/CKovListenerWin10.h"

#include "tunnel/CControlManager.h"
#include "service/IKovAgentSink.h"
#include "service/kov_running_service.h"

int CKovListenerWin10::SendResponse(const char* text) {
    CControlManager* manager = g_controlManager;
    IKovAgentSink* sink = kov_agent_sink(manager);
    return sink ? sink->SendResponseToQva(text) : 0;
}
