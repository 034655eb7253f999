#pragma once
// The VPN channel: what the plug-in talks to while the host carries its
// packets. One channel stands for one VPN connection of a profile.
//
// The plug-in side reads the profile's configuration, shows custom prompts,
// associates the tunnel's outer transport, starts the channel with the
// virtual interface's addresses, routes, DNS assignment and MTU, takes
// packet buffers, logs, sets error messages, reports the connect's stages,
// stops and terminates. Every refusal is thrown as PlatformError.
//
// The host side (the packet loop) waits for a started session, reads packets
// from the virtual interface and writes packets to it, and uses the session's
// outer transport.
//
// Two implementations: MemoryVpnChannel (tests) and TunVpnChannel (Linux).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovplatform/custom_prompt.h"
#include "kovplatform/event.h"
#include "kovplatform/packet_buffer.h"
#include "kovplatform/tunnel_transport.h"

namespace kovplatform {

// What the VPN profile gives the plug-in. A list that the profile does not
// have at all is nullopt (distinct from an empty list).
struct VpnChannelConfiguration {
    std::optional<std::vector<std::string>> server_host_names;  // raw names
    std::optional<std::vector<std::string>> server_uris;        // raw URIs
    std::string custom_field;  // the custom configuration XML text
};

// A route: an address text (IPv4 or IPv6) and a prefix length.
struct VpnRoute {
    std::string address;
    uint8_t prefix_length = 0;
    bool operator==(const VpnRoute&) const = default;
};

struct VpnRouteAssignment {
    std::vector<VpnRoute> ipv4_inclusion_routes;
    std::vector<VpnRoute> ipv4_exclusion_routes;
    std::vector<VpnRoute> ipv6_inclusion_routes;
    std::vector<VpnRoute> ipv6_exclusion_routes;
    bool exclude_local_subnets = false;
    bool operator==(const VpnRouteAssignment&) const = default;
};

enum class VpnDomainNameType { Suffix, FullyQualified };

struct VpnDomainNameInfo {
    std::string name;  // "." stands for every name
    VpnDomainNameType type = VpnDomainNameType::Suffix;
    std::optional<std::vector<std::string>> dns_servers;  // nullopt: none given
    std::vector<std::string> web_proxy_servers;
    bool operator==(const VpnDomainNameInfo&) const = default;
};

struct VpnDomainNameAssignment {
    std::vector<VpnDomainNameInfo> domain_names;
    bool operator==(const VpnDomainNameAssignment&) const = default;
};

// Everything a start gives the channel. There are no traffic filters: a
// start that would need them is refused.
struct ChannelStartSettings {
    std::optional<std::vector<std::string>> ipv4_addresses;  // assigned addresses
    std::optional<std::vector<std::string>> ipv6_addresses;
    std::optional<std::vector<uint8_t>> interface_id;
    VpnRouteAssignment routes;
    std::optional<VpnDomainNameAssignment> domain_names;
    uint32_t mtu = 1400;
    uint32_t max_frame_size = 1500;
    bool reserved = true;
    // The outer transports; when the main one is null, the associated one is used.
    std::shared_ptr<TunnelTransport> main_transport;
    std::shared_ptr<TunnelTransport> optional_transport;
};

enum class VpnCredentialType {
    UsernamePassword,
    UsernameOtpPin,
    UsernamePasswordAndPin,
    UsernamePasswordChange,
    SmartCard,
    ProtectedCertificate,
    UnProtectedCertificate,
};

// A certificate as the channel sees it (the certificate stores implement it).
class ChannelCertificate {
public:
    virtual ~ChannelCertificate() = default;
    virtual std::string subject() const = 0;
    virtual std::string issuer() const = 0;
    // true when the private key of the certificate can be used.
    virtual bool has_private_key() const = 0;
};

struct VpnCredential {
    std::shared_ptr<const ChannelCertificate> certificate;
};

enum class ChannelState { Idle, Started, Stopped, Terminated };

// The stages of a connect, in the order a connect goes through them: the
// portal's configuration (or, when the portal failed, the configuration it
// gave before: its peer is then why the portal failed), the login to a
// gateway, the tunnel's start.
enum class ConnectStage { Portal, SavedPortal, GatewayLogin, Tunnel };

// One run of a started channel; a new start (or a stop) ends it.
struct ChannelSession {
    uint64_t generation = 0;
    std::shared_ptr<TunnelTransport> main_transport;
    uint32_t mtu = 0;
    std::shared_ptr<Event> ended;  // manual reset; set when the session ends
    // The transport's dropped datagrams when the session began (nullopt: a
    // transport that does not count them).
    std::optional<uint64_t> drops_at_start;
};

const char* channel_state_name(ChannelState state);
// "portal", "saved portal configuration", "gateway login" or "tunnel".
const char* connect_stage_name(ConnectStage stage);

class VpnChannel {
public:
    struct Options {
        uint32_t id = 1;
        std::shared_ptr<const VpnChannelConfiguration> configuration;  // may be null
        std::shared_ptr<PromptSource> prompts;  // null: every prompt is cancelled
        size_t buffer_capacity = kPacketBufferCapacity;
        size_t max_buffers = kPacketBufferPoolLimit;
    };

    explicit VpnChannel(Options options);
    virtual ~VpnChannel();
    VpnChannel(const VpnChannel&) = delete;
    VpnChannel& operator=(const VpnChannel&) = delete;

    // ---- the plug-in's side ----
    virtual uint32_t id() const;
    // null when the profile gave none.
    virtual std::shared_ptr<const VpnChannelConfiguration> configuration() const;
    virtual void log_diagnostic_message(std::string_view message) = 0;
    virtual void set_error_message(std::string_view message) = 0;
    // Readies a socket of the tunnel's outer transport before it connects
    // (the TUN channel marks it, so that its rule set lets the tunnel's own
    // traffic through whatever way it leaves). Does nothing by default.
    // Throws PlatformError.
    virtual void prepare_transport_socket(int fd);
    // Holds the tunnel's transports; a transport not yet connected is
    // accepted. The main transport is required.
    virtual void associate_transport(std::shared_ptr<TunnelTransport> main,
                                     std::shared_ptr<TunnelTransport> optional);
    // Starts (or restarts with new settings) the virtual interface. Refused
    // when nothing is to be assigned, an address or route does not parse,
    // the MTU is outside 68..max_frame_size, or there is no connected main
    // transport. A restart whose interface settings (addresses, routes, DNS,
    // MTU) are those already applied leaves the interface as it is and only
    // begins a new session with the new transport: the tunnel's routes stay
    // in place from one tunnel to the next, so nothing bound for them leaves
    // by another way meanwhile.
    virtual void start(const ChannelStartSettings& settings);
    // Stops the virtual interface and removes what the start applied (also
    // what a terminated session held).
    virtual void stop();
    // Ends the connection with a message for the user: the session ends
    // at once (nothing more is carried), while its interface and routes
    // stay until stop() or a new start removes them, so that nothing meant
    // for the tunnel goes around it while the disconnect runs.
    virtual void terminate_connection(std::string_view message);
    virtual PacketBufferPtr get_send_packet_buffer();
    virtual PacketBufferPtr get_receive_packet_buffer();
    // Shows a prompt and fills in the answers; blocks until answered.
    // Cancel: PlatformError with kErrorCancelled; no answer within the
    // time-out (when one is given): kErrorPromptTimeout.
    virtual void request_custom_prompt(std::span<PromptElement> elements,
                                       std::chrono::milliseconds timeout = kNoPromptTimeout);
    // Says which stage the connect has come to; peer names the portal or
    // the gateway of that stage (outside text; may be empty). A report of
    // the stage and peer reported last is dropped: each stage reaches the
    // host once however often the plug-in says it. So is the login of the
    // gateway whose tunnel was reported last: the stages go forward (a
    // tunnel that failed, or the other kind tried after it, starts no login).
    virtual void report_connect_stage(ConnectStage stage, std::string_view peer);
    // Tells the user, in one line, what the plug-in did on its own that
    // they should know of (a damaged file of the state directory kept
    // aside, the saved passwords lost with it).
    virtual void report_notice(std::string_view line);
    // Only UnProtectedCertificate is offered: granted when the certificate's
    // private key is usable, else PlatformError (access denied).
    virtual VpnCredential request_credentials(VpnCredentialType type, bool is_retry,
                                              bool use_single_sign_on,
                                              std::shared_ptr<const ChannelCertificate> certificate);

    // ---- the host's side ----
    // Hears every stage the plug-in reports (not the repeats), on the
    // plug-in's thread, one at a time.
    using StageListener = std::function<void(ConnectStage stage, const std::string& peer)>;
    void set_stage_listener(StageListener listener);
    // Hears every notice the plug-in reports, on the plug-in's thread, one
    // at a time.
    using NoticeListener = std::function<void(const std::string& line)>;
    void set_notice_listener(NoticeListener listener);
    ChannelState state() const;
    // The running session, null when not started.
    std::shared_ptr<const ChannelSession> current_session() const;
    // Datagrams the kernel dropped at the tunnel's socket, summed over the
    // sessions of the channel (the running one so far); nullopt when no
    // session ran over a datagram socket.
    std::optional<uint64_t> dropped_datagrams() const;
    // Set while a session runs (manual reset).
    Event& started_event() { return started_; }
    // Set once the channel is stopped or terminated (manual reset; a new
    // start resets it).
    Event& finished_event() { return finished_; }
    // The message of terminate_connection, empty before.
    std::string termination_message() const;
    // Why the latest start was refused (the refusal's text); empty when it
    // succeeded or none came yet.
    std::string start_failure() const;
    // Readable while a packet from the virtual interface is waiting.
    virtual int interface_fd() const = 0;
    // Takes one waiting packet into buffer; false when none is waiting.
    virtual bool read_interface_packet(PacketBuffer& buffer) = 0;
    // Hands a packet to the virtual interface (to the device's stack).
    virtual void write_interface_packet(const PacketBuffer& buffer) = 0;
    // Hands the packets from index next on to the virtual interface, in
    // order, moving next past each one handed over (a channel may join
    // several into one write); throws as write_interface_packet does, with
    // next at the packet that failed.
    virtual void write_interface_packets(const PacketBufferList& packets, size_t& next);
    const std::shared_ptr<PacketBufferPool>& pool() const { return pool_; }

protected:
    // Applies a start to the interface; previous settings are already undone.
    virtual void apply_start(const ChannelStartSettings& settings) = 0;
    // Removes what apply_start applied; never throws.
    virtual void apply_stop() noexcept = 0;
    // Replaces what an earlier start applied (of a running or terminated
    // session) with a start of other settings; refused, nothing of either
    // is left. By default the earlier is removed first (apply_stop, then
    // apply_start); a channel whose protection must not lapse keeps it
    // until the new one stands.
    virtual void apply_restart(const ChannelStartSettings& settings);
    // Ends the running session as terminate_connection does, but only when
    // still_wanted() holds, asked under the lock that serialises start,
    // stop and terminate (so a stop or a new start in between wins). true
    // when it ended the session.
    bool terminate_connection_if(std::string_view message, const std::function<bool()>& still_wanted);
    // Runs change under the same lock while a session runs (not after a
    // stop, a termination or a new start has begun); when it returns a text
    // the session ends with it as terminate_connection ends it. true when
    // it ran.
    bool change_running_session(const std::function<std::string()>& change);

private:
    void start_locked(const ChannelStartSettings& settings);
    void end_session_locked(ChannelState next);
    // Ends the running session's part (its event set, its drops summed up).
    void close_session_locked();
    // Removes what the start applied, when anything is.
    void remove_applied_locked();

    const uint32_t id_;
    const std::shared_ptr<const VpnChannelConfiguration> configuration_;
    const std::shared_ptr<PromptSource> prompts_;
    const std::shared_ptr<PacketBufferPool> pool_;

    mutable std::mutex state_lock_;  // serialises start, stop and terminate
    ChannelState state_ = ChannelState::Idle;
    std::shared_ptr<TunnelTransport> associated_main_;
    std::shared_ptr<TunnelTransport> associated_optional_;
    std::shared_ptr<const ChannelSession> session_;
    std::optional<uint64_t> ended_session_drops_;  // summed over the sessions that ended
    // The interface part of the running session's start (no transports).
    std::optional<ChannelStartSettings> applied_;
    uint64_t generation_ = 0;
    std::string termination_message_;
    std::string start_failure_;
    Event started_{EventReset::Manual};
    Event finished_{EventReset::Manual};

    std::mutex stage_lock_;  // held while the listener hears a stage
    StageListener stage_listener_;
    std::optional<std::pair<ConnectStage, std::string>> last_stage_;
    std::mutex notice_lock_;  // held while the listener hears a notice
    NoticeListener notice_listener_;
};

// True when two starts give the interface the same settings (transports
// aside).
bool same_interface_settings(const ChannelStartSettings& a, const ChannelStartSettings& b);

// Checks a start's settings as every channel does; throws PlatformError.
void validate_start_settings(const ChannelStartSettings& settings);

}  // namespace kovplatform
