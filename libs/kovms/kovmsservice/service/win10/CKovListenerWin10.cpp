#include "CKovListenerWin10.h"

#include "CControlManager.h"
#include "IKovAgentSink.h"

int CKovListenerWin10::SendResponse(const char* text) {
    CControlManager* manager = g_controlManager;
    IKovAgentSink* sink = manager ? manager->GetAgentSink() : nullptr;
    return sink ? sink->SendResponseToQva(text) : 0;
}
