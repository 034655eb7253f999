#pragma once
// The host's packet loop for one channel and plug-in:
//  - outbound: packets from the virtual interface, in batches, go
//    through the plug-in's encapsulate; the frames go out on the session's
//    transport in one batched send;
//  - inbound: data from the transport (a batch of datagrams per
//    read) goes through decapsulate; the packets go to the virtual
//    interface and the control frames back out on the transport; a
//    keep-alive timer asks get_keep_alive_payload for a frame every interval
//    and sends it.
// A datagram transport is read and written many frames per system call; the
// virtual interface takes one packet per call, and several are read on each
// wake-up.
// Each direction can run on several workers (PacketLoopOptions::workers)
// over a datagram transport: a worker reads a batch (the reads of one
// direction one after another, under a lock, so a batch is a run of packets
// that came in a row) and transforms it while the others transform theirs;
// the batches are then sent or written in the order they were read
// (OrderedHandOver). Outbound, the plug-in sets the frames' sequence numbers
// aside under the read lock too (reserve_frame_numbers), so that ESP
// numbers leave in increasing order whichever worker seals a packet; the
// keep-alive frame takes its turn among the outbound batches the same way.
// No more than batch_size packets (shared out among the workers) are read
// per batch. A stream transport carries one ordered byte stream: one worker
// per direction serves it.
// The workers follow the channel's sessions: they idle while the channel is
// not started and take up the new transport after each restart. A failure
// of one packet (an exception of the plug-in or a refused send) drops that
// packet and is counted; the loop goes on. A virtual interface that is gone
// (InterfaceGone) ends the session: the channel is terminated with its
// message ("interface X went away"), once, and nothing is logged for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string_view>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kovplatform/event.h"
#include "kovplatform/ordered_hand_over.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/vpn_channel.h"
#include "kovplatform/vpn_plugin.h"

namespace kovplatform {

struct PacketLoopOptions {
    int keep_alive_interval_ms = 10000;  // 0: no keep-alive timer
    size_t batch_size = 32;              // packets in flight per direction
    std::function<void(std::string_view)> log;  // failures; null: not logged
    // Workers per direction; 0: one per CPU, at most kMaxDefaultPacketWorkers.
    size_t workers = 1;
};

inline constexpr size_t kMaxDefaultPacketWorkers = 4;
// What PacketLoopOptions::workers = 0 stands for on this machine.
size_t default_packet_workers();

struct PacketLoopStats {
    uint64_t packets_from_interface = 0;
    uint64_t bytes_from_interface = 0;  // of those packets
    // Of the packets from the interface, those whose frames the transport
    // took or the tunnel sent itself (an empty frame), and their bytes (of a
    // batch that lost some of its frames at the send, the share of its
    // bytes that the frames sent stand for); the others were dropped on
    // their way into the tunnel (the plug-in made no frame of them, as while
    // no tunnel is up, or their send failed).
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets_dropped_outbound = 0;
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
    // Ends the workers and joins them; the plug-in is not called afterwards.
    void stop();
    PacketLoopStats stats() const;
    size_t workers() const { return workers_; }

private:
    // An outbound batch: the packets read, the frames made of them (or the
    // keep-alive frame), sent in their turn on the session's transport.
    struct OutboundBatch {
        PacketBufferList packets;
        PacketBufferList encapsulated;
        std::vector<std::span<const uint8_t>> frames;
        std::shared_ptr<const ChannelSession> session;
        bool keep_alive = false;
        uint64_t packets_read = 0;  // from the interface for this batch
        uint64_t bytes_framed = 0;  // of the packets the frames hold
    };
    // An inbound batch: the datagrams received (buffers kept in the slot
    // from batch to batch), what they held, written in their turn.
    struct ReceiveBatch {
        std::vector<PacketBufferPtr> buffers;
        std::vector<std::span<uint8_t>> spans;
        std::vector<size_t> lengths;
        PacketBufferList decapsulated;
        PacketBufferList control;
        std::vector<std::span<const uint8_t>> frames;
        std::shared_ptr<const ChannelSession> session;
    };

    void outbound(size_t worker);
    void inbound(size_t worker);
    bool wait_for_session(std::shared_ptr<const ChannelSession>& session);
    // How many workers serve the transport, and how many packets one of
    // them takes per read.
    size_t active_workers(const TunnelTransport& transport) const;
    size_t read_limit(const TunnelTransport& transport) const;
    // Idles a worker the session does not need until it ends (false: the
    // loop stops).
    bool idle_through(const ChannelSession& session);
    // One outbound batch: read (read: how many packets), encapsulated, sent
    // in its turn. false when the interface is gone.
    bool forward_outbound(const std::shared_ptr<const ChannelSession>& session, size_t limit, size_t& read);
    // Reads up to limit packets into the batch and sets their numbers
    // aside; with the outbound read lock held.
    FrameNumbers read_outbound(OutboundBatch& batch, size_t limit);
    // With the outbound read lock held: the slot takes its turn (its ticket).
    uint64_t queue_outbound(OutboundBatch& slot, const std::shared_ptr<const ChannelSession>& session,
                            bool keep_alive);
    void send_outbound(OutboundBatch& batch);
    // One inbound batch: received, decapsulated, written and answered in
    // its turn. How many datagrams it held.
    size_t forward_inbound(const std::shared_ptr<const ChannelSession>& session, size_t limit, bool& transport_open,
                           bool poll_error);
    void prepare_buffers(ReceiveBatch& rx, size_t limit);
    size_t receive_stream(TunnelTransport& transport, ReceiveBatch& rx, bool& transport_open, bool poll_error);
    size_t receive_datagrams(TunnelTransport& transport, ReceiveBatch& rx, size_t limit);
    void open_datagrams(ReceiveBatch& rx, size_t count);
    void deliver(ReceiveBatch& rx);
    void send_keep_alive(const std::shared_ptr<const ChannelSession>& session);
    // Sends the frames in one batch and empties the list; how many of them
    // there were, and how many the transport took.
    std::pair<size_t, size_t> send_frames(TunnelTransport& transport, PacketBufferList& frames,
                                          std::vector<std::span<const uint8_t>>& batch,
                                          std::atomic<uint64_t>& counter);
    void failed(std::string_view what);
    void interface_went_away(const PlatformError& gone);

    const std::shared_ptr<VpnChannel> channel_;
    const std::shared_ptr<VpnPlugIn> plugin_;
    const PacketLoopOptions options_;
    const size_t workers_;
    Event stop_{EventReset::Manual};
    // A direction's workers read one after another, so that each batch is
    // a run of packets that came in a row; the batches go on in that order.
    std::mutex outbound_reads_;
    std::mutex inbound_reads_;
    // Made by start, gone after stop (with the buffers their slots keep).
    std::unique_ptr<OrderedHandOver<OutboundBatch>> outbound_order_;
    std::unique_ptr<OrderedHandOver<ReceiveBatch>> inbound_order_;
    // Serialises the end of the session when the interface went away.
    std::mutex ending_;
    std::vector<std::thread> threads_;

    std::atomic<uint64_t> packets_from_interface_{0};
    std::atomic<uint64_t> bytes_from_interface_{0};
    std::atomic<uint64_t> packets_sent_{0};
    std::atomic<uint64_t> bytes_sent_{0};
    std::atomic<uint64_t> packets_dropped_outbound_{0};
    std::atomic<uint64_t> frames_sent_{0};
    std::atomic<uint64_t> transport_reads_{0};
    std::atomic<uint64_t> packets_to_interface_{0};
    std::atomic<uint64_t> bytes_to_interface_{0};
    std::atomic<uint64_t> control_frames_sent_{0};
    std::atomic<uint64_t> keep_alives_sent_{0};
    std::atomic<uint64_t> failures_{0};
};

}  // namespace kovplatform
