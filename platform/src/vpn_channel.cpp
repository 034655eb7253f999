/*
 * Keeps the state of one VPN channel: checks start settings, applies them through apply_start and
 * apply_stop, and tracks the session whose transport carries the traffic. start, stop and the
 * terminate calls take state_lock_ and then use the _locked helpers, which rely on it being held.
 * The applied interface and the running session are kept apart in applied_ and session_, so a
 * restart with equal settings swaps just the session and a terminated channel keeps its interface
 * until stop. The events started_ and finished_ signal these changes, while stages and notices
 * have locks of their own.
 */
#include "kovplatform/vpn_channel.h"

#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"

#include <arpa/inet.h>

namespace kovplatform {
namespace {

// The drops since the session began (a counter that wrapped around starts
// again from 0).
std::optional<uint64_t> session_drops(const ChannelSession& session) {
    if (!session.drops_at_start)
        return std::nullopt;
    std::optional<uint64_t> now = session.main_transport->dropped_datagrams();
    if (!now)
        return std::nullopt;
    // With 100 at the start, 130 now gives 30; a reading of 20 is below the start, so the counter
    // is taken to have begun again and gives 20.
    return *now >= *session.drops_at_start ? *now - *session.drops_at_start : *now;
}

constexpr uint32_t kMinMtu = 68;

bool parses_as(int family, const std::string& text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two families.
    unsigned char bytes[16];
    return inet_pton(family, text.c_str(), bytes) == 1;
}

[[noreturn]] void invalid_argument(const std::string& why) {
    throw PlatformError(kErrorInvalidArg, why);
}

void check_addresses(const std::optional<std::vector<std::string>>& list, int family,
                     const char* what) {
    // A missing list passes here; validate_start_settings decides whether enough addresses were
    // given.
    if (!list)
        return;
    for (const std::string& address : *list)
        if (!parses_as(family, address))
            invalid_argument(std::string("not an ") + what + " address: \"" + address + "\"");
}

void check_routes(const std::vector<VpnRoute>& routes, int family, const char* what) {
    // IPv4 takes prefixes 0 to 32, so a default route with prefix 0 passes and 33 is refused.
    unsigned max_prefix = family == AF_INET ? 32 : 128;
    for (const VpnRoute& route : routes) {
        if (!parses_as(family, route.address))
            invalid_argument(std::string("not an ") + what + " route: \"" + route.address + "\"");
        if (route.prefix_length > max_prefix)
            invalid_argument(std::string("prefix length ") + std::to_string(route.prefix_length) +
                   " too long for " + what + " route " + route.address);
    }
}

}  // namespace

const char* channel_state_name(ChannelState state) {
    switch (state) {
    case ChannelState::Idle: return "idle";
    case ChannelState::Started: return "started";
    case ChannelState::Stopped: return "stopped";
    case ChannelState::Terminated: return "terminated";
    }
    // Reached when the value is none of the enumerators, as after a cast from a number.
    return "unknown";
}

const char* connect_stage_name(ConnectStage stage) {
    switch (stage) {
    case ConnectStage::Portal: return "portal";
    case ConnectStage::SavedPortal: return "saved portal configuration";
    case ConnectStage::GatewayLogin: return "gateway login";
    case ConnectStage::Tunnel: return "tunnel";
    }
    return "unknown";
}

// Decides whether a restart may leave the interface alone. The transports are left out, as they
// belong to the session. A new setting that shapes the interface has to be compared here too, or a
// restart that changes it would keep the old interface.
bool same_interface_settings(const ChannelStartSettings& a, const ChannelStartSettings& b) {
    return a.ipv4_addresses == b.ipv4_addresses && a.ipv6_addresses == b.ipv6_addresses &&
           a.interface_id == b.interface_id && a.routes == b.routes && a.domain_names == b.domain_names &&
           a.mtu == b.mtu && a.max_frame_size == b.max_frame_size && a.reserved == b.reserved;
}

void validate_start_settings(const ChannelStartSettings& settings) {
    // One address of either family is enough; a list that is present but empty counts as none.
    bool any_v4 = settings.ipv4_addresses && !settings.ipv4_addresses->empty();
    bool any_v6 = settings.ipv6_addresses && !settings.ipv6_addresses->empty();
    if (!any_v4 && !any_v6)
        invalid_argument("no address to assign to the virtual interface");
    check_addresses(settings.ipv4_addresses, AF_INET, "IPv4");
    check_addresses(settings.ipv6_addresses, AF_INET6, "IPv6");
    check_routes(settings.routes.ipv4_inclusion_routes, AF_INET, "IPv4");
    check_routes(settings.routes.ipv4_exclusion_routes, AF_INET, "IPv4");
    check_routes(settings.routes.ipv6_inclusion_routes, AF_INET6, "IPv6");
    check_routes(settings.routes.ipv6_exclusion_routes, AF_INET6, "IPv6");
    if (settings.domain_names) {
        for (const VpnDomainNameInfo& info : settings.domain_names->domain_names) {
            if (info.name.empty())
                invalid_argument("empty domain name in the domain-name assignment");
            if (!info.dns_servers)
                continue;
            // Servers may be of either family, whatever addresses the interface has.
            for (const std::string& server : *info.dns_servers)
                if (!parses_as(AF_INET, server) && !parses_as(AF_INET6, server))
                    invalid_argument("not a DNS server address: \"" + printable_text(server, 256) + "\"");
        }
    }
    // Checked before the MTU, so that the range the MTU must lie in is not empty. With a maximum
    // of 1400, an MTU of 68 to 1400 passes and 1401 is refused.
    if (settings.max_frame_size < kMinMtu)
        invalid_argument("maximum frame size " + std::to_string(settings.max_frame_size) + " too small");
    if (settings.mtu < kMinMtu || settings.mtu > settings.max_frame_size)
        invalid_argument("MTU " + std::to_string(settings.mtu) + " outside " + std::to_string(kMinMtu) +
               ".." + std::to_string(settings.max_frame_size));
}

VpnChannel::VpnChannel(Options options)
    : id_(options.id),
      configuration_(std::move(options.configuration)),
      prompts_(std::move(options.prompts)),
      pool_(PacketBufferPool::create(options.buffer_capacity, options.max_buffers)) {}

VpnChannel::~VpnChannel() = default;

uint32_t VpnChannel::id() const {
    return id_;
}

std::shared_ptr<const VpnChannelConfiguration> VpnChannel::configuration() const {
    return configuration_;
}

void VpnChannel::prepare_transport_socket(int /*fd*/) {}

void VpnChannel::associate_transport(std::shared_ptr<TunnelTransport> main,
                                     std::shared_ptr<TunnelTransport> optional) {
    if (!main)
        throw PlatformError(kErrorInvalidArg, "no main transport to associate");
    std::lock_guard guard(state_lock_);
    associated_main_ = std::move(main);
    associated_optional_ = std::move(optional);
}

void VpnChannel::start(const ChannelStartSettings& settings) {
    std::lock_guard guard(state_lock_);
    try {
        start_locked(settings);
        start_failure_.clear();
    } catch (const std::exception& error) {
        // Kept for start_failure and then thrown on. The next start that succeeds clears it.
        start_failure_ = error.what();
        throw;
    }
}

void VpnChannel::start_locked(const ChannelStartSettings& settings) {
    // These checks come before anything is changed, so a start refused here leaves a running
    // session and its interface as they were.
    validate_start_settings(settings);
    // A transport in the settings wins over the one set by associate_transport, which stays for
    // later starts.
    std::shared_ptr<TunnelTransport> transport =
        settings.main_transport ? settings.main_transport : associated_main_;
    if (!transport)
        throw PlatformError(kErrorInvalidArg, "start without a tunnel transport");
    if (transport->native_handle() < 0)
        throw PlatformError(kErrorInvalidArg, "start with a transport that is not connected");
    bool restart = state_ == ChannelState::Started;
    if (restart && applied_ && same_interface_settings(*applied_, settings)) {
        // The interface stays as it is; only its session (the transport)
        // is new.
        started_.reset();
        // finished_ is not set on this path, because a new session follows under the same lock.
        close_session_locked();
    } else {
        // What a running or terminated session applied is replaced, not
        // removed first: the new settings take its place (apply_restart).
        if (restart) {
            started_.reset();
            close_session_locked();
            // If applying the new settings throws, the channel is then seen as stopped, not as
            // started without a session.
            state_ = ChannelState::Stopped;
        }
        try {
            // Asks applied_ and not restart: a terminated channel is no longer started, but its
            // interface is still there to be replaced.
            if (applied_)
                apply_restart(settings);
            else
                apply_start(settings);
        } catch (...) {
            applied_.reset();  // undone by the refused start
            if (restart)
                finished_.set();  // the earlier session is gone and none follows
            throw;
        }
        applied_ = settings;
        // applied_ serves to compare and remove the interface. Holding the transports in it would
        // keep them alive after their session ended.
        applied_->main_transport.reset();
        applied_->optional_transport.reset();
    }
    // Each start makes a new object. A thread that still holds the earlier one finds its ended
    // event set and is not moved to the new transport unawares.
    auto session = std::make_shared<ChannelSession>();
    session->generation = ++generation_;
    session->main_transport = std::move(transport);
    session->mtu = settings.mtu;
    session->ended = std::make_shared<Event>(EventReset::Manual);
    // The socket may have dropped datagrams before this session, so its count now is the base that
    // session_drops subtracts.
    session->drops_at_start = session->main_transport->dropped_datagrams();
    session_ = std::move(session);
    state_ = ChannelState::Started;
    termination_message_.clear();
    // Reset before started_ is set, so a thread woken by started_ does not find finished_ still
    // set from the session before.
    finished_.reset();
    started_.set();
}

void VpnChannel::apply_restart(const ChannelStartSettings& settings) {
    // Between the two calls nothing is applied. If the second throws, start_locked forgets
    // applied_, so a later stop does not remove it twice.
    apply_stop();
    apply_start(settings);
}

// Leaves finished_ to the callers, which set it once the state and any message are in place. When
// no session is running, just the state changes.
void VpnChannel::end_session_locked(ChannelState next) {
    if (state_ == ChannelState::Started) {
        started_.reset();
        // A terminated session keeps its interface and routes until the
        // stop: what the tunnel carried is dropped meanwhile, never sent
        // around it while the disconnect (a logout) runs.
        if (next != ChannelState::Terminated)
            remove_applied_locked();
        close_session_locked();
    }
    state_ = next;
}

void VpnChannel::remove_applied_locked() {
    if (!applied_)
        return;
    apply_stop();
    applied_.reset();
}

void VpnChannel::close_session_locked() {
    if (!session_)
        return;
    // Set before the channel lets go of the session, so that holders of the shared pointer learn
    // of the end.
    session_->ended->set();
    // Read while the session still holds its transport. The total stays empty until some session
    // has a count: 30 and then 20 make it 30 and then 50.
    if (std::optional<uint64_t> drops = session_drops(*session_))
        ended_session_drops_ = ended_session_drops_.value_or(0) + *drops;
    session_.reset();
}

std::optional<uint64_t> VpnChannel::dropped_datagrams() const {
    std::lock_guard guard(state_lock_);
    // Adds the running session to a copy, so that asking often does not count its drops twice.
    std::optional<uint64_t> total = ended_session_drops_;
    if (session_)
        if (std::optional<uint64_t> drops = session_drops(*session_))
            total = total.value_or(0) + *drops;
    return total;
}

void VpnChannel::stop() {
    std::lock_guard guard(state_lock_);
    if (state_ == ChannelState::Terminated) {
        // This is where the interface that outlived the terminated session goes. The state and the
        // message stay, and finished_ was set by the termination.
        remove_applied_locked();  // stays terminated
        return;
    }
    end_session_locked(ChannelState::Stopped);
    finished_.set();
}

void VpnChannel::terminate_connection(std::string_view message) {
    std::lock_guard guard(state_lock_);
    end_session_locked(ChannelState::Terminated);
    termination_message_ = std::string(message);
    finished_.set();
}

bool VpnChannel::terminate_connection_if(std::string_view message, const std::function<bool()>& still_wanted) {
    std::lock_guard guard(state_lock_);
    // still_wanted runs under state_lock_ and just for a started channel, so no start or stop can
    // come between its answer and the end of the session.
    if (state_ != ChannelState::Started || !still_wanted())
        return false;
    end_session_locked(ChannelState::Terminated);
    termination_message_ = std::string(message);
    finished_.set();
    return true;
}

bool VpnChannel::change_running_session(const std::function<std::string()>& change) {
    std::lock_guard guard(state_lock_);
    if (state_ != ChannelState::Started)
        return false;
    // Runs under state_lock_, so the session can't end or be replaced during the change. An empty
    // result lets it go on; any text ends it and becomes the termination message. The return value
    // is true in both cases, as the change did run.
    const std::string ending = change();
    if (!ending.empty()) {
        end_session_locked(ChannelState::Terminated);
        termination_message_ = ending;
        finished_.set();
    }
    return true;
}

PacketBufferPtr VpnChannel::get_send_packet_buffer() {
    return pool_->acquire();
}

PacketBufferPtr VpnChannel::get_receive_packet_buffer() {
    return pool_->acquire();
}

void VpnChannel::report_connect_stage(ConnectStage stage, std::string_view peer) {
    std::lock_guard guard(stage_lock_);
    // A repeat for the same peer is not announced, nor is a gateway login after its tunnel. As
    // last_stage_ then stays at Tunnel, the tunnel that follows such a login is silent too.
    // Another peer is announced at any stage.
    if (last_stage_ && last_stage_->second == peer &&
        (last_stage_->first == stage ||
         (last_stage_->first == ConnectStage::Tunnel && stage == ConnectStage::GatewayLogin)))
        return;
    last_stage_.emplace(stage, std::string(peer));
    // Called with stage_lock_ held: reports come one at a time, and once set_stage_listener
    // returns, the listener it replaced is no longer running.
    if (stage_listener_)
        stage_listener_(stage, last_stage_->second);
}

void VpnChannel::set_stage_listener(StageListener listener) {
    std::lock_guard guard(stage_lock_);
    stage_listener_ = std::move(listener);
}

void VpnChannel::report_notice(std::string_view line) {
    std::lock_guard guard(notice_lock_);
    if (notice_listener_)
        notice_listener_(std::string(line));
}

void VpnChannel::set_notice_listener(NoticeListener listener) {
    std::lock_guard guard(notice_lock_);
    notice_listener_ = std::move(listener);
}

void VpnChannel::request_custom_prompt(std::span<PromptElement> elements, std::chrono::milliseconds timeout) {
    if (elements.empty())
        throw PlatformError(kErrorInvalidArg, "empty prompt");
    if (!prompts_)
        throw PlatformError(kErrorCancelled, "no one to answer the prompt");
    // kNoPromptTimeout or less means no limit was asked for, and the prompt goes out without one.
    if (timeout > kNoPromptTimeout)
        prompts_->answer_within(elements, timeout);
    else
        prompts_->answer(elements);
}

VpnCredential VpnChannel::request_credentials(VpnCredentialType type, bool /*is_retry*/,
                                              bool /*use_single_sign_on*/,
                                              std::shared_ptr<const ChannelCertificate> certificate) {
    // The retry and single sign-on arguments play no part: the one type offered hands back the
    // caller's own certificate, once it is known to have a usable key.
    if (type != VpnCredentialType::UnProtectedCertificate)
        throw PlatformError(kErrorNotSupported, "credential type not offered by this channel");
    if (!certificate)
        throw PlatformError(kErrorInvalidArg, "certificate credential without a certificate");
    if (!certificate->has_private_key())
        throw PlatformError(kErrorAccessDenied, "the certificate's private key cannot be used");
    return VpnCredential{std::move(certificate)};
}

ChannelState VpnChannel::state() const {
    std::lock_guard guard(state_lock_);
    return state_;
}

std::shared_ptr<const ChannelSession> VpnChannel::current_session() const {
    std::lock_guard guard(state_lock_);
    // Null when no session is running. The pointer keeps the session's data alive after the
    // channel closes it, so a user has to watch its ended event.
    return session_;
}

std::string VpnChannel::termination_message() const {
    std::lock_guard guard(state_lock_);
    return termination_message_;
}

std::string VpnChannel::start_failure() const {
    std::lock_guard guard(state_lock_);
    return start_failure_;
}

// next belongs to the caller and moves on after each packet written. If a write throws, it still
// names the packet that failed, and the caller can go on from there or step over it.
void VpnChannel::write_interface_packets(const PacketBufferList& packets, size_t& next) {
    for (; next < packets.size(); ++next)
        write_interface_packet(*packets.at(next));
}

}  // namespace kovplatform
