/*
 * A VPN channel whose interface is two packet queues in memory, and which notes what is asked of
 * it. inject_interface_packet fills the queue that read_interface_packet empties, while
 * write_interface_packet fills the one that take_interface_packets hands out. Calls that are both
 * recorded and open to a scripted failure are recorded first, so a call that fails shows in
 * calls() too. lock_ guards the records and the script, packet_lock_ the two queues; record and
 * maybe_fail take lock_ themselves, so callers run them before taking it.
 */
#include "kovplatform/memory_vpn_channel.h"

#include <chrono>

namespace kovplatform {
namespace {

// Keeps a missing list apart from an empty one: no list gives "null", an empty list "[]", and two
// entries a and b "[a,b]".
std::string join(const std::optional<std::vector<std::string>>& list) {
    if (!list)
        return "null";
    std::string out = "[";
    for (size_t i = 0; i < list->size(); ++i)
        out += (i ? "," : "") + (*list)[i];
    return out + "]";
}

std::string routes_text(const std::vector<VpnRoute>& routes) {
    std::string out = "[";
    for (size_t i = 0; i < routes.size(); ++i)
        out += (i ? "," : "") + routes[i].address + "/" + std::to_string(routes[i].prefix_length);
    return out + "]";
}

}  // namespace

// One line for the whole of the settings, used as the detail of a recorded start. A domain without
// a list of servers reads "name@null", while no domain settings at all read "domains=null".
std::string describe_start_settings(const ChannelStartSettings& s) {
    std::string out = "ipv4=" + join(s.ipv4_addresses) + " ipv6=" + join(s.ipv6_addresses) +
                      " include4=" + routes_text(s.routes.ipv4_inclusion_routes) +
                      " exclude4=" + routes_text(s.routes.ipv4_exclusion_routes) +
                      " include6=" + routes_text(s.routes.ipv6_inclusion_routes) +
                      " exclude6=" + routes_text(s.routes.ipv6_exclusion_routes) +
                      " exclude_local=" + (s.routes.exclude_local_subnets ? "yes" : "no");
    if (s.domain_names) {
        out += " domains=[";
        for (size_t i = 0; i < s.domain_names->domain_names.size(); ++i) {
            const VpnDomainNameInfo& info = s.domain_names->domain_names[i];
            out += (i ? "," : "") + info.name + "@" + join(info.dns_servers);
        }
        out += "]";
    } else {
        out += " domains=null";
    }
    out += " mtu=" + std::to_string(s.mtu) + " max_frame=" + std::to_string(s.max_frame_size);
    return out;
}

MemoryVpnChannel::MemoryVpnChannel(Options options) : VpnChannel(std::move(options)) {}

MemoryVpnChannel::~MemoryVpnChannel() = default;

void MemoryVpnChannel::record(std::string operation, std::string detail) const {
    std::lock_guard guard(lock_);
    calls_.push_back({std::move(operation), std::move(detail)});
}

// Throws the failure scripted for this operation, once: the entry is erased before the throw, so
// the next call passes. The atomic count spares calls the lock while nothing is scripted, which
// matters to the packet buffer calls.
void MemoryVpnChannel::maybe_fail(std::string_view operation) const {
    if (scripted_failures_.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard guard(lock_);
    auto it = failures_.find(operation);
    if (it == failures_.end())
        return;
    // A copy, since erasing the entry ends the life of the one the iterator points to.
    PlatformError error = it->second;
    failures_.erase(it);
    scripted_failures_.store(failures_.size(), std::memory_order_release);
    throw error;
}

// A second failure for the same operation replaces the first; they do not queue. The name must be
// the exact text the method gives to maybe_fail: any other is never used up, and keeps the count
// above zero so that each call takes the lock.
void MemoryVpnChannel::fail_next(const std::string& operation, const PlatformError& error) {
    std::lock_guard guard(lock_);
    failures_.insert_or_assign(operation, error);
    scripted_failures_.store(failures_.size(), std::memory_order_release);
}

// Recorded but never failed: a failure scripted for "id" stays unused.
uint32_t MemoryVpnChannel::id() const {
    record("id", "");
    return VpnChannel::id();
}

std::shared_ptr<const VpnChannelConfiguration> MemoryVpnChannel::configuration() const {
    record("configuration", "");
    maybe_fail("configuration");
    return VpnChannel::configuration();
}

// A failed call is in calls() but not in diagnostics_, which is added to only after maybe_fail has
// passed. The message stops here; the base class is not called.
void MemoryVpnChannel::log_diagnostic_message(std::string_view message) {
    record("log_diagnostic_message", std::string(message));
    maybe_fail("log_diagnostic_message");
    std::lock_guard guard(lock_);
    diagnostics_.emplace_back(message);
}

void MemoryVpnChannel::set_error_message(std::string_view message) {
    record("set_error_message", std::string(message));
    maybe_fail("set_error_message");
    std::lock_guard guard(lock_);
    errors_.emplace_back(message);
}

void MemoryVpnChannel::associate_transport(std::shared_ptr<TunnelTransport> main,
                                           std::shared_ptr<TunnelTransport> optional) {
    record("associate_transport", std::string(main ? "main" : "no main") +
                                      (optional ? ", optional" : ", no optional"));
    maybe_fail("associate_transport");
    // The base class gets copies, as the pointers are still to be moved into the members. If it
    // throws, main_ and optional_ keep what they had.
    VpnChannel::associate_transport(main, optional);
    std::lock_guard guard(lock_);
    main_ = std::move(main);
    optional_ = std::move(optional);
}

void MemoryVpnChannel::start(const ChannelStartSettings& settings) {
    record("start", describe_start_settings(settings));
    maybe_fail("start");
    {
        // Kept before the base class runs, so last_start_settings has the settings even of a start
        // that throws there. The block lets go of lock_ first, so that whatever the base class
        // calls back can record itself.
        std::lock_guard guard(lock_);
        last_start_ = settings;
    }
    VpnChannel::start(settings);
}

void MemoryVpnChannel::stop() {
    record("stop", "");
    maybe_fail("stop");
    VpnChannel::stop();
}

void MemoryVpnChannel::terminate_connection(std::string_view message) {
    record("terminate_connection", std::string(message));
    maybe_fail("terminate_connection");
    {
        // Kept ahead of the base class, as in start: the message stays on record even when the
        // call below throws.
        std::lock_guard guard(lock_);
        terminations_.emplace_back(message);
    }
    VpnChannel::terminate_connection(message);
}

// The packet path records no call: it runs per packet.
PacketBufferPtr MemoryVpnChannel::get_send_packet_buffer() {
    maybe_fail("get_send_packet_buffer");
    return VpnChannel::get_send_packet_buffer();
}

PacketBufferPtr MemoryVpnChannel::get_receive_packet_buffer() {
    maybe_fail("get_receive_packet_buffer");
    return VpnChannel::get_receive_packet_buffer();
}

void MemoryVpnChannel::request_custom_prompt(std::span<PromptElement> elements, std::chrono::milliseconds timeout) {
    record("request_custom_prompt", std::to_string(elements.size()) + " elements");
    // Stores the elements when the method is left, by return or by throw, so prompts() shows them
    // as the base class left them, with what was filled in meanwhile. It is made before
    // maybe_fail, so a scripted failure leaves an entry too.
    struct RecordShown {
        MemoryVpnChannel& self;
        std::span<PromptElement> elements;
        ~RecordShown() {
            std::lock_guard guard(self.lock_);
            self.prompts_.emplace_back(elements.begin(), elements.end());
        }
    } record_shown{*this, elements};
    maybe_fail("request_custom_prompt");
    VpnChannel::request_custom_prompt(elements, timeout);
}

// The detail holds the kind of request and the certificate's subject, as in "type 1, retry, no
// certificate"; the credential that comes back is not recorded.
VpnCredential MemoryVpnChannel::request_credentials(
    VpnCredentialType type, bool is_retry, bool use_single_sign_on,
    std::shared_ptr<const ChannelCertificate> certificate) {
    record("request_credentials", "type " + std::to_string(static_cast<int>(type)) +
                                      (is_retry ? ", retry" : "") +
                                      (use_single_sign_on ? ", single sign-on" : "") +
                                      (certificate ? ", certificate " + certificate->subject()
                                                   : ", no certificate"));
    maybe_fail("request_credentials");
    return VpnChannel::request_credentials(type, is_retry, use_single_sign_on,
                                           std::move(certificate));
}

void MemoryVpnChannel::report_connect_stage(ConnectStage stage, std::string_view peer) {
    record("report_connect_stage", std::string(connect_stage_name(stage)) + " " + std::string(peer));
    maybe_fail("report_connect_stage");
    VpnChannel::report_connect_stage(stage, peer);
}

void MemoryVpnChannel::report_notice(std::string_view line) {
    record("report_notice", std::string(line));
    maybe_fail("report_notice");
    VpnChannel::report_notice(line);
}

// Nothing to set up or take down: the queues exist as long as the channel does.
void MemoryVpnChannel::apply_start(const ChannelStartSettings&) {}

void MemoryVpnChannel::apply_stop() noexcept {}

// The event stands for a readable interface: set when a packet is injected, reset when the last
// one is taken.
int MemoryVpnChannel::interface_fd() const {
    return to_tunnel_ready_.fd();
}

bool MemoryVpnChannel::read_interface_packet(PacketBuffer& buffer) {
    std::lock_guard guard(packet_lock_);
    while (!to_tunnel_.empty()) {
        std::vector<uint8_t> packet = std::move(to_tunnel_.front());
        to_tunnel_.pop_front();
        // Before the size check, so that dropping the last packet as too big clears the event as
        // well. With packets of 1500 and 100 bytes queued and a capacity of 1400, the first is
        // dropped, the second returned and the event reset.
        if (to_tunnel_.empty())
            to_tunnel_ready_.reset();
        if (packet.size() > buffer.capacity())
            continue;  // as an interface would: too big for the MTU, dropped
        buffer.assign(packet);
        return true;
    }
    return false;
}

void MemoryVpnChannel::write_interface_packet(const PacketBuffer& buffer) {
    {
        std::lock_guard guard(packet_lock_);
        delivered_.emplace_back(buffer.data(), buffer.data() + buffer.length());
    }
    // After packet_lock_ is released, so a woken waiter need not wait for it again.
    delivered_changed_.notify_all();
}

void MemoryVpnChannel::inject_interface_packet(std::span<const uint8_t> packet) {
    std::lock_guard guard(packet_lock_);
    to_tunnel_.emplace_back(packet.begin(), packet.end());
    // Under the same lock as the push: otherwise a reader could empty the queue and reset the
    // event in between, and this would leave it set with nothing to read.
    to_tunnel_ready_.set();
}

// A copy, as from the other getters of records: the caller may go through it while other threads
// add more.
std::vector<MemoryVpnChannel::Call> MemoryVpnChannel::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

size_t MemoryVpnChannel::count_calls(std::string_view operation) const {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const Call& call : calls_)
        count += call.operation == operation;
    return count;
}

std::vector<std::string> MemoryVpnChannel::diagnostic_messages() const {
    std::lock_guard guard(lock_);
    return diagnostics_;
}

std::vector<std::string> MemoryVpnChannel::error_messages() const {
    std::lock_guard guard(lock_);
    return errors_;
}

std::vector<std::string> MemoryVpnChannel::termination_messages() const {
    std::lock_guard guard(lock_);
    return terminations_;
}

std::optional<ChannelStartSettings> MemoryVpnChannel::last_start_settings() const {
    std::lock_guard guard(lock_);
    return last_start_;
}

std::shared_ptr<TunnelTransport> MemoryVpnChannel::associated_main_transport() const {
    std::lock_guard guard(lock_);
    return main_;
}

std::shared_ptr<TunnelTransport> MemoryVpnChannel::associated_optional_transport() const {
    std::lock_guard guard(lock_);
    return optional_;
}

std::vector<std::vector<PromptElement>> MemoryVpnChannel::prompts() const {
    std::lock_guard guard(lock_);
    return prompts_;
}

std::vector<std::vector<uint8_t>> MemoryVpnChannel::take_interface_packets() {
    std::lock_guard guard(packet_lock_);
    // Moves the packets' bytes out; the clear below then removes the emptied entries, so the next
    // call returns only what was written since.
    std::vector<std::vector<uint8_t>> out(std::make_move_iterator(delivered_.begin()),
                                          std::make_move_iterator(delivered_.end()));
    delivered_.clear();
    return out;
}

// Waits until count packets lie there untaken, not until count were written in all: after
// take_interface_packets the count starts from zero. False when the time runs out first; a count
// of 0 returns true at once.
bool MemoryVpnChannel::wait_interface_packets(size_t count, int timeout_ms) {
    std::unique_lock guard(packet_lock_);
    return delivered_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                       [&] { return delivered_.size() >= count; });
}

}  // namespace kovplatform
