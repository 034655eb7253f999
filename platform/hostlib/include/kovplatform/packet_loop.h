#pragma once
// The host's packet loop for one channel and plug-in:
//  - outbound thread: packets from the virtual interface, in batches, go
//    through the plug-in's encapsulate; the frames go out on the session's
//    transport in one batched send;
//  - inbound thread: data from the transport (a batch of datagrams per
//    read) goes through decapsulate; the packets go to the virtual
//    interface and the control frames back out on the transport; a
//    keep-alive timer asks get_keep_alive_payload for a frame every interval
//    and sends it.
// A datagram transport is read and written many frames per system call; the
// virtual interface takes one packet per call, and several are read on each
// wake-up.
// Both threads follow the channel's sessions: they idle while the channel is
// not started and take up the new transport after each restart. A failure
// of one packet (an exception of the plug-in or a refused send) drops that
// packet and is counted; the loop goes on. A virtual interface that is gone
// (InterfaceGone) ends the session: the channel is terminated with its
// message ("interface X went away").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <span>
#include <thread>
#include <vector>

#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/vpn_channel.h"
#include "kovplatform/vpn_plugin.h"

namespace kovplatform {

struct PacketLoopOptions {
    int keep_alive_interval_ms = 10000;  // 0: no keep-alive timer
    size_t batch_size = 32;              // packets handed to one encapsulate
    std::function<void(std::string_view)> log;  // failures; null: not logged
};

struct PacketLoopStats {
    uint64_t packets_from_interface = 0;
    uint64_t bytes_from_interface = 0;  // of those packets
    uint64_t frames_sent = 0;
    uint64_t transport_reads = 0;
    uint64_t packets_to_interface = 0;
    uint64_t bytes_to_interface = 0;  // of those packets
    uint64_t control_frames_sent = 0;
    uint64_t keep_alives_sent = 0;
    uint64_t failures = 0;
};

class PacketLoop {
public:
    PacketLoop(std::shared_ptr<VpnChannel> channel, std::shared_ptr<VpnPlugIn> plugin,
               PacketLoopOptions options = {});
    ~PacketLoop();  // stops
    PacketLoop(const PacketLoop&) = delete;
    PacketLoop& operator=(const PacketLoop&) = delete;

    void start();
    // Ends both threads and joins them; the plug-in is not called afterwards.
    void stop();
    PacketLoopStats stats() const;

private:
    void outbound();
    void inbound();
    bool wait_for_session(std::shared_ptr<const ChannelSession>& session);
    // Datagram buffers that stay with the inbound thread from batch to batch.
    struct ReceiveBatch {
        std::vector<PacketBufferPtr> buffers;
        std::vector<std::span<uint8_t>> spans;
        std::vector<size_t> lengths;
    };
    void receive(TunnelTransport& transport, ReceiveBatch& rx, bool& transport_open,
                 PacketBufferList& decapsulated, PacketBufferList& control, bool poll_error);
    void send_frame(TunnelTransport& transport, const PacketBuffer& frame, std::atomic<uint64_t>& counter);
    // Sends the frames in one batch and empties the list.
    void send_frames(TunnelTransport& transport, PacketBufferList& frames,
                     std::vector<std::span<const uint8_t>>& batch, std::atomic<uint64_t>& counter);
    void failed(std::string_view what);
    void interface_went_away(const PlatformError& gone);

    const std::shared_ptr<VpnChannel> channel_;
    const std::shared_ptr<VpnPlugIn> plugin_;
    const PacketLoopOptions options_;
    Event stop_{EventReset::Manual};
    std::thread outbound_thread_;
    std::thread inbound_thread_;

    std::atomic<uint64_t> packets_from_interface_{0};
    std::atomic<uint64_t> bytes_from_interface_{0};
    std::atomic<uint64_t> frames_sent_{0};
    std::atomic<uint64_t> transport_reads_{0};
    std::atomic<uint64_t> packets_to_interface_{0};
    std::atomic<uint64_t> bytes_to_interface_{0};
    std::atomic<uint64_t> control_frames_sent_{0};
    std::atomic<uint64_t> keep_alives_sent_{0};
    std::atomic<uint64_t> failures_{0};
};

}  // namespace kovplatform
