// A TUN channel's start with other settings: the earlier start's rule set
// stands until the new one replaces it.
#include "kovplatform/tun_vpn_channel.h"

namespace kovplatform {

void TunVpnChannel::apply_restart(const ChannelStartSettings& settings) {
    // Meanwhile the VPN's networks have no route to the tunnel: the rule set
    // still in place drops them rather than let them out. apply_start's
    // rule set comes in beside it before it goes (or, refused, everything
    // is taken away).
    take_settings_away();
    apply_start(settings);
}

}  // namespace kovplatform
