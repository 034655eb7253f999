// Where the frame path hands a tunnel-info response.
#include "CKovMSVpn.h"
#include "kov_frame_path.h"
#include "kov_log.h"

// The control manager's tunnel-info handling applies the response to the
// tunnel's gateway session; until it takes responses, this one is noted
// and left.
int kov_frame_apply_tunnel_response(CKovMSVpn* /*vpn*/, const uint8_t* /*response*/, uint32_t length) {
    KOV_DEBUG("tunnel-info response of %u bytes is not applied\n", length);
    return -1;
}
