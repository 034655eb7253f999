#pragma once
// The VPN channel on a Linux TUN device (/dev/net/tun).
//
// The constructor creates the interface (down, no address). A start sets
// its MTU, brings it up, assigns the addresses (IPv4 /32, IPv6 /128), adds
// the routes through rtnetlink and hands the DNS servers and domains to
// resolvectl when it is installed (else they are reported in the diagnostic
// log). A stop removes exactly what the start added, in reverse order, and
// takes the interface down; the destructor removes the interface.
//
// Routes: an inclusion route goes through the interface; 0.0.0.0/0 and ::/0
// are added as their two halves (/1), so they win over the device's own
// default route without replacing it. An exclusion route goes the way its
// address took before the start (the route the kernel had for it: same
// gateway and interface); one that had no route is reported and skipped.
// Subnets the device is attached to keep their own more specific routes, so
// local subnets stay outside the tunnel.
#include <functional>
#include <string>
#include <vector>

#include "kovplatform/vpn_channel.h"

namespace kovplatform {

namespace detail {
class RtNetlink;
struct RouteSpec;
}  // namespace detail

class TunVpnChannel final : public VpnChannel {
public:
    using DiagnosticSink = std::function<void(std::string_view)>;

    struct TunOptions {
        std::string interface_name = "tirnel%d";  // %d: the kernel picks a number
        DiagnosticSink diagnostic_log;            // null: standard error
        // resolvectl to run; empty: /usr/bin/resolvectl or /bin/resolvectl
        // when present and the interface is in the system's network
        // namespace, else DNS is only reported.
        std::string resolvectl_path;
        bool use_resolvectl = true;
        uint32_t route_metric = 0;
    };

    // Creates the interface; throws PlatformError when it cannot.
    TunVpnChannel(Options options, TunOptions tun_options);
    ~TunVpnChannel() override;

    const std::string& interface_name() const { return name_; }
    int interface_index() const { return index_; }
    // The latest text set by set_error_message.
    std::string error_message() const;
    // One line on what the running start applied: interface, addresses,
    // MTU and what became of the DNS settings; empty while not started.
    std::string status_line() const;

    void log_diagnostic_message(std::string_view message) override;
    void set_error_message(std::string_view message) override;
    int interface_fd() const override { return fd_; }
    bool read_interface_packet(PacketBuffer& buffer) override;
    void write_interface_packet(const PacketBuffer& buffer) override;

protected:
    void apply_start(const ChannelStartSettings& settings) override;
    void apply_stop() noexcept override;

private:
    struct Applied;
    void add_route(detail::RtNetlink& netlink, const detail::RouteSpec& route);
    // Applies the DNS settings; what became of them, in words.
    std::string apply_dns(const ChannelStartSettings& settings);
    bool run_resolvectl(const std::vector<std::string>& arguments);

    TunOptions options_;
    int fd_ = -1;
    int index_ = 0;
    std::string name_;
    std::string resolvectl_;
    std::string dns_skip_reason_;  // why DNS is only reported, when resolvectl_ is empty
    std::unique_ptr<Applied> applied_;
    mutable std::mutex message_lock_;
    std::string error_message_;
    std::string status_line_;  // guarded by message_lock_
};

}  // namespace kovplatform
