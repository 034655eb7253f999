#pragma once
// The VPN channel in memory, for tests. It records every call of the
// plug-in's side, answers prompts from its prompt source, can be told to
// refuse an operation once, and stands in for the virtual interface with two
// queues: packets injected by the test (as if the device sent them) and
// packets the host wrote to the interface.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kovplatform/platform_error.h"
#include "kovplatform/vpn_channel.h"

namespace kovplatform {

class MemoryVpnChannel final : public VpnChannel {
public:
    struct Call {
        std::string operation;  // e.g. "start", "log_diagnostic_message"
        std::string detail;     // the call's arguments as text (no secrets)
    };

    explicit MemoryVpnChannel(Options options);
    ~MemoryVpnChannel() override;

    // ---- the channel ----
    uint32_t id() const override;
    std::shared_ptr<const VpnChannelConfiguration> configuration() const override;
    void log_diagnostic_message(std::string_view message) override;
    void set_error_message(std::string_view message) override;
    void associate_transport(std::shared_ptr<TunnelTransport> main,
                             std::shared_ptr<TunnelTransport> optional) override;
    void start(const ChannelStartSettings& settings) override;
    void stop() override;
    void terminate_connection(std::string_view message) override;
    PacketBufferPtr get_send_packet_buffer() override;
    PacketBufferPtr get_receive_packet_buffer() override;
    void request_custom_prompt(std::span<PromptElement> elements,
                               std::chrono::milliseconds timeout = kNoPromptTimeout) override;
    VpnCredential request_credentials(VpnCredentialType type, bool is_retry, bool use_single_sign_on,
                                      std::shared_ptr<const ChannelCertificate> certificate) override;
    void report_connect_stage(ConnectStage stage, std::string_view peer) override;
    void report_notice(std::string_view line) override;
    int interface_fd() const override;
    bool read_interface_packet(PacketBuffer& buffer) override;
    void write_interface_packet(const PacketBuffer& buffer) override;

    // ---- what the test scripts ----
    // The next call of the operation (its name as in Call::operation) throws
    // this error instead of doing its work.
    void fail_next(const std::string& operation, const PlatformError& error);
    // A packet the device sends into the tunnel.
    void inject_interface_packet(std::span<const uint8_t> packet);

    // ---- what the test reads back ----
    std::vector<Call> calls() const;
    size_t count_calls(std::string_view operation) const;
    std::vector<std::string> diagnostic_messages() const;
    std::vector<std::string> error_messages() const;
    std::vector<std::string> termination_messages() const;
    std::optional<ChannelStartSettings> last_start_settings() const;
    std::shared_ptr<TunnelTransport> associated_main_transport() const;
    std::shared_ptr<TunnelTransport> associated_optional_transport() const;
    // Every prompt as the channel showed it, with the answers filled in.
    std::vector<std::vector<PromptElement>> prompts() const;
    // Packets the host handed to the interface, oldest first; taken out.
    std::vector<std::vector<uint8_t>> take_interface_packets();
    // Waits until at least count packets were handed to the interface.
    bool wait_interface_packets(size_t count, int timeout_ms);

protected:
    void apply_start(const ChannelStartSettings& settings) override;
    void apply_stop() noexcept override;

private:
    void record(std::string operation, std::string detail) const;
    // Throws the failure scripted for the operation, if any; costs one load
    // while none is scripted (the packet path asks for every buffer).
    void maybe_fail(std::string_view operation) const;

    mutable std::mutex lock_;
    mutable std::vector<Call> calls_;
    std::vector<std::string> diagnostics_;
    std::vector<std::string> errors_;
    std::vector<std::string> terminations_;
    std::optional<ChannelStartSettings> last_start_;
    std::shared_ptr<TunnelTransport> main_;
    std::shared_ptr<TunnelTransport> optional_;
    std::vector<std::vector<PromptElement>> prompts_;
    mutable std::map<std::string, PlatformError, std::less<>> failures_;
    mutable std::atomic<size_t> scripted_failures_{0};  // failures_.size()

    mutable std::mutex packet_lock_;
    std::condition_variable delivered_changed_;
    std::deque<std::vector<uint8_t>> to_tunnel_;
    std::deque<std::vector<uint8_t>> delivered_;
    Event to_tunnel_ready_{EventReset::Manual};
};

// Text of a start's settings, for records and logs.
std::string describe_start_settings(const ChannelStartSettings& settings);

}  // namespace kovplatform
