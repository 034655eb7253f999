#pragma once
// What the tunnels ask of the plug-in object (the agent role in this
// process): the outcome of a connect, the end of a connection, the stop
// event, and the VPN channel's transports and start. Without an agent
// every call does nothing and answers the neutral value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovplatform/event.h"
#include "kovplatform/tunnel_transport.h"
#include "kovplatform/vpn_channel.h"

class IKovTunnelAgent {
public:
    virtual ~IKovTunnelAgent() = default;

    // Ends the platform's waiting connect with the outcome.
    virtual void OnConnectionFinished(bool /*connected*/, const char* /*message*/) {}
    // Ends the platform's connection for good after it was up (the tunnel was
    // given up), with a one-line reason.
    virtual void EndConnection(const char* /*reason*/) {}
    // The agent's stop event: every wait of a start in progress gives up
    // when it is set. Null when there is none.
    virtual std::shared_ptr<kovplatform::Event> StopEvent() { return nullptr; }
    // Readies a socket of the tunnel's outer transport before it connects
    // (the VPN channel marks it as the tunnel's own).
    virtual void PrepareTunnelSocket(int /*socket*/) {}
    // Hands the tunnel's outer transports to the VPN channel; true when
    // the channel took them.
    virtual bool PrepareTunnelTransport(std::shared_ptr<kovplatform::TunnelTransport> /*main*/,
                                        std::shared_ptr<kovplatform::TunnelTransport> /*optional*/) {
        return false;
    }
    // Starts the VPN channel with the virtual interface's settings; true
    // when it started.
    virtual bool StartTunnelTransport(const std::optional<std::vector<std::string>>& /*ipv4_addresses*/,
                                      const std::optional<std::vector<std::string>>& /*ipv6_addresses*/,
                                      const std::optional<std::vector<uint8_t>>& /*interface_id*/,
                                      const kovplatform::VpnRouteAssignment& /*routes*/,
                                      const std::optional<kovplatform::VpnDomainNameAssignment>& /*domain_names*/,
                                      uint32_t /*mtu*/) {
        return false;
    }
    // Whether the device has an IPv6 address on a physical network.
    virtual bool IsIPv6AddrAvailable() { return false; }
};
