#pragma once
// Notices the gateway choice shows the user.
inline constexpr char kGatewayUnreachable[] =
    "The network connection is unreachable or the gateway is unresponsive. Check the network connection and "
    "reconnect.";
