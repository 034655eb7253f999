#include "service/win10/CKovListenerWin10.h"

#include "tunnel/CControlManager.h"
#include "service/IKovAgentSink.h"

int CKovListenerWin10::SendResponse(const char* text) {
    CControlManager* manager = g_controlManager;
    IKovAgentSink* sink = manager ? manager->GetAgentSink() : nullptr;
    return sink ? sink->SendResponseToQva(text) : 0;
}
