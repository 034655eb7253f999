// Where the frame path hands a tunnel-info response.
#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_frame_path.h"
#include "kov_log.h"

// The control manager's tunnel-info handling applies the response to the
// current configuration and tunnel; a response it cannot read changes
// nothing.
int kov_frame_apply_tunnel_response(CKovMSVpn* /*vpn*/, const uint8_t* response, uint32_t length) {
    CControlManager* manager = g_controlManager;
    if (!manager || !response) {
        KOV_ERROR("tunnel-info response of %u bytes has no control manager to apply it\n", length);
        return -1;
    }
    manager->HandleTunnelResponse(response, length);
    return 0;
}
