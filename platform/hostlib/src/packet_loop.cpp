#include "kovplatform/packet_loop.h"

#include "kovplatform/clock.h"
#include "kovplatform/interface_gone.h"
#include "kovplatform/platform_error.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace kovplatform {
namespace {

// The bytes of the packets that the plug-in made frames of: those it handed
// back with the frames, one each; else the batch's share for its frames.
uint64_t framed_bytes(const PacketBufferList& kept, size_t frames, size_t read, uint64_t bytes_read) {
    if (frames >= read)
        return bytes_read;
    if (kept.size() != frames)
        return bytes_read * frames / read;
    uint64_t bytes = 0;
    for (size_t i = 0; i < kept.size(); ++i)
        bytes += kept.at(i)->length();
    return bytes;
}

}  // namespace

size_t default_packet_workers() {
    const size_t cpus = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cpus, 1, kMaxDefaultPacketWorkers);
}

PacketLoop::PacketLoop(std::shared_ptr<VpnChannel> channel, std::shared_ptr<VpnPlugIn> plugin,
                       PacketLoopOptions options)
    : channel_(std::move(channel)), plugin_(std::move(plugin)), options_(std::move(options)),
      workers_(options_.workers != 0 ? options_.workers : default_packet_workers()) {
    if (!channel_ || !plugin_)
        throw PlatformError(kErrorInvalidArg, "packet loop needs a channel and a plug-in");
    if (options_.batch_size == 0)
        throw PlatformError(kErrorInvalidArg, "packet loop batch size 0");
}

PacketLoop::~PacketLoop() {
    stop();
}

void PacketLoop::start() {
    if (!threads_.empty())
        return;
    stop_.reset();
    // Each worker has at most one batch in its transform; as many again may
    // wait done for their turn (and outbound the keep-alive's one).
    outbound_order_ = std::make_unique<OrderedHandOver<OutboundBatch>>(2 * workers_ + 1);
    inbound_order_ = std::make_unique<OrderedHandOver<ReceiveBatch>>(2 * workers_);
    for (size_t worker = 0; worker < workers_; ++worker) {
        threads_.emplace_back([this, worker] { outbound(worker); });
        threads_.emplace_back([this, worker] { inbound(worker); });
    }
}

void PacketLoop::stop() {
    stop_.set();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    outbound_order_.reset();
    inbound_order_.reset();
}

PacketLoopStats PacketLoop::stats() const {
    PacketLoopStats out;
    out.packets_from_interface = packets_from_interface_.load();
    out.bytes_from_interface = bytes_from_interface_.load();
    out.packets_sent = packets_sent_.load();
    out.bytes_sent = bytes_sent_.load();
    out.packets_dropped_outbound = packets_dropped_outbound_.load();
    out.frames_sent = frames_sent_.load();
    out.transport_reads = transport_reads_.load();
    out.packets_to_interface = packets_to_interface_.load();
    out.bytes_to_interface = bytes_to_interface_.load();
    out.control_frames_sent = control_frames_sent_.load();
    out.keep_alives_sent = keep_alives_sent_.load();
    out.failures = failures_.load();
    return out;
}

void PacketLoop::failed(std::string_view what) {
    ++failures_;
    if (options_.log)
        options_.log(what);
}

// The interface is gone for good: the session ends with the reason, once,
// whichever worker finds it first. The reason is the channel's termination
// message, for the one who ends the connection to tell; it is not logged
// here too.
void PacketLoop::interface_went_away(const PlatformError& gone) {
    std::lock_guard ending(ending_);
    try {
        if (channel_->state() != ChannelState::Terminated)
            channel_->terminate_connection(gone.what());
    } catch (const std::exception& error) {
        failed(std::string("cannot end the session: ") + error.what());
    }
}

// Waits until the channel runs a session (or the loop stops: false).
bool PacketLoop::wait_for_session(std::shared_ptr<const ChannelSession>& session) {
    for (;;) {
        Event* events[] = {&stop_, &channel_->started_event()};
        if (wait_any(events, 2, kInfinite) == 0)
            return false;
        // Null only when the session ended between the wake-up and here;
        // then the started event is reset and the next wait blocks.
        session = channel_->current_session();
        if (session)
            return true;
    }
}

size_t PacketLoop::active_workers(const TunnelTransport& transport) const {
    return transport.kind() == TransportKind::Datagram ? workers_ : 1;
}

size_t PacketLoop::read_limit(const TunnelTransport& transport) const {
    return std::max<size_t>(1, options_.batch_size / active_workers(transport));
}

bool PacketLoop::idle_through(const ChannelSession& session) {
    Event* events[] = {&stop_, session.ended.get()};
    return wait_any(events, 2, kInfinite) != 0;
}

std::pair<size_t, size_t> PacketLoop::send_frames(TunnelTransport& transport, PacketBufferList& frames,
                                                  std::vector<std::span<const uint8_t>>& batch,
                                                  std::atomic<uint64_t>& counter) {
    batch.clear();
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames.at(i)->length() != 0)
            batch.emplace_back(frames.at(i)->bytes());
    size_t sent = 0;
    if (!batch.empty())
        sent = transport.send_batch(batch, [this](const std::exception& error) {
            failed(std::string("send on the tunnel transport failed: ") + error.what());
        });
    counter += sent;
    frames.clear();
    return {batch.size(), sent};
}

FrameNumbers PacketLoop::read_outbound(OutboundBatch& batch, size_t limit) {
    while (batch.packets.size() < limit) {
        PacketBufferPtr buffer = channel_->pool()->acquire();
        if (!channel_->read_interface_packet(*buffer))
            break;
        bytes_from_interface_ += buffer->length();
        batch.packets.append(std::move(buffer));
        ++packets_from_interface_;
    }
    if (batch.packets.empty())
        return {};
    return plugin_->reserve_frame_numbers(*channel_, batch.packets.size());
}

uint64_t PacketLoop::queue_outbound(OutboundBatch& slot, const std::shared_ptr<const ChannelSession>& session,
                                    bool keep_alive) {
    slot.session = session;
    slot.keep_alive = keep_alive;
    slot.packets_read = 0;
    slot.bytes_framed = 0;
    return outbound_order_->take();
}

void PacketLoop::send_outbound(OutboundBatch& batch) {
    const size_t handed = batch.encapsulated.size();
    const auto [frames, sent] = send_frames(*batch.session->main_transport, batch.encapsulated, batch.frames,
                                            batch.keep_alive ? keep_alives_sent_ : frames_sent_);
    batch.session.reset();
    if (batch.keep_alive)
        return;
    // A frame per packet: an empty one the tunnel sent itself, the others
    // as the transport took them; what was not sent of the batch was
    // dropped.
    const uint64_t taken = handed - frames + sent;
    const uint64_t packets = std::min<uint64_t>(taken, batch.packets_read);
    packets_sent_ += packets;
    bytes_sent_ += taken == handed ? batch.bytes_framed : batch.bytes_framed * taken / handed;
    packets_dropped_outbound_ += batch.packets_read - packets;
}

bool PacketLoop::forward_outbound(const std::shared_ptr<const ChannelSession>& session, size_t limit,
                                  size_t& read) {
    read = 0;
    OutboundBatch* batch = nullptr;
    uint64_t ticket = 0;
    FrameNumbers numbers;
    try {
        std::lock_guard reading(outbound_reads_);
        OutboundBatch& slot = outbound_order_->free_batch();
        try {
            numbers = read_outbound(slot, limit);
        } catch (...) {
            packets_dropped_outbound_ += slot.packets.size();
            slot.packets.clear();  // the slot stays free for the next read
            throw;
        }
        read = slot.packets.size();
        if (read == 0)
            return true;
        ticket = queue_outbound(slot, session, false);
        batch = &slot;
        batch->packets_read = read;
        batch->bytes_framed = 0;
        for (size_t i = 0; i < read; ++i)
            batch->bytes_framed += batch->packets.at(i)->length();
    } catch (const InterfaceGone& gone) {
        interface_went_away(gone);
        return false;
    } catch (const std::exception& error) {
        failed(std::string("outbound packets dropped: ") + error.what());
        return true;
    }
    bool interface_gone = false;
    try {
        plugin_->encapsulate_numbered(*channel_, batch->packets, batch->encapsulated, numbers);
    } catch (const InterfaceGone& gone) {
        interface_went_away(gone);
        batch->encapsulated.clear();
        interface_gone = true;
    } catch (const std::exception& error) {
        failed(std::string("outbound packets dropped: ") + error.what());
    }
    batch->bytes_framed = framed_bytes(batch->packets, batch->encapsulated.size(), read, batch->bytes_framed);
    batch->packets.clear();  // what the plug-in left behind is not sent
    outbound_order_->finish(ticket, [this](OutboundBatch& done) { send_outbound(done); });
    return !interface_gone;
}

// A batch is what the interface has waiting, up to the worker's share, its
// frames sent in one call. A batch that came full is followed by the next
// read at once: the worker sleeps in poll only once a read found the
// interface empty.
void PacketLoop::outbound(size_t worker) {
    std::shared_ptr<const ChannelSession> session;
    while (wait_for_session(session)) {
        TunnelTransport& transport = *session->main_transport;
        if (worker >= active_workers(transport)) {
            if (!idle_through(*session))
                return;
            continue;
        }
        const size_t limit = read_limit(transport);
        bool more = false;  // the last read filled its batch
        for (;;) {
            if (more) {
                if (stop_.is_set() || session->ended->is_set())
                    break;
            } else {
                pollfd fds[3] = {{stop_.fd(), POLLIN, 0},
                                 {session->ended->fd(), POLLIN, 0},
                                 {channel_->interface_fd(), POLLIN, 0}};
                if (poll(fds, 3, -1) < 0 && errno != EINTR) {
                    failed("poll of the virtual interface failed");
                    break;
                }
                if (fds[0].revents || fds[1].revents)
                    break;
                if (!fds[2].revents)
                    continue;
            }
            size_t read = 0;
            if (!forward_outbound(session, limit, read))
                break;
            more = read == limit;
        }
    }
}

// Room for limit datagrams in the batch's buffers (kept for the next batch).
void PacketLoop::prepare_buffers(ReceiveBatch& rx, size_t limit) {
    if (rx.buffers.size() < limit) {
        rx.buffers.resize(limit);
        rx.spans.resize(limit);
        rx.lengths.resize(limit);
    }
    for (size_t i = 0; i < limit; ++i) {
        if (!rx.buffers[i])
            rx.buffers[i] = channel_->pool()->acquire();
        rx.spans[i] = {rx.buffers[i]->data(), rx.buffers[i]->capacity()};
    }
}

// A stream is read by one worker only: what one read gives, as the batch's
// one datagram (0 when nothing came).
size_t PacketLoop::receive_stream(TunnelTransport& transport, ReceiveBatch& rx, bool& transport_open,
                                  bool poll_error) {
    try {
        prepare_buffers(rx, 1);
        std::optional<size_t> length = transport.receive(rx.spans[0]);
        if (length && *length == 0) {
            transport_open = false;  // closed; wait for a new session
            if (!transport.closed_here())  // our own disconnect is no failure
                failed("the tunnel transport was closed by the peer");
        } else if (length) {
            rx.lengths[0] = *length;
            return 1;
        }
    } catch (const std::exception& error) {
        failed(std::string("inbound data dropped: ") + error.what());
        if (poll_error)
            transport_open = false;
    }
    return 0;
}

// Up to limit datagrams in one call.
size_t PacketLoop::receive_datagrams(TunnelTransport& transport, ReceiveBatch& rx, size_t limit) {
    try {
        prepare_buffers(rx, limit);
        return transport.receive_batch(std::span(rx.spans).first(limit), std::span(rx.lengths).first(limit));
    } catch (const std::exception& error) {
        failed(std::string("inbound data dropped: ") + error.what());
        return 0;
    }
}

void PacketLoop::open_datagrams(ReceiveBatch& rx, size_t count) {
    size_t reads = 0;
    for (size_t i = 0; i < count; ++i) {
        PacketBuffer& received = *rx.buffers[i];
        if (rx.lengths[i] > received.capacity()) {
            failed("inbound data dropped: datagram of " + std::to_string(rx.lengths[i]) +
                   " bytes is longer than the buffer");
            continue;
        }
        ++reads;
        try {
            received.set_length(rx.lengths[i]);
            plugin_->decapsulate(*channel_, received, rx.decapsulated, rx.control);
        } catch (const std::exception& error) {
            failed(std::string("inbound data dropped: ") + error.what());
        }
    }
    transport_reads_ += reads;  // once a batch: the counter is shared by all workers
}

// The packets to the interface, the control frames back out.
void PacketLoop::deliver(ReceiveBatch& rx) {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    const PacketBufferList& opened = rx.decapsulated;
    auto count_written = [&](size_t from, size_t to) {
        packets += to - from;
        for (size_t i = from; i < to; ++i)
            bytes += opened.at(i)->length();
    };
    // The channel may join packets into one write; a packet it refuses is
    // dropped and the rest go on.
    for (size_t next = 0; next < opened.size();) {
        const size_t from = next;
        try {
            channel_->write_interface_packets(opened, next);
            count_written(from, next);
        } catch (const InterfaceGone& gone) {
            count_written(from, next);
            interface_went_away(gone);
            break;
        } catch (const std::exception& error) {
            count_written(from, next);
            failed(std::string("packet to the virtual interface dropped: ") + error.what());
            ++next;
        }
    }
    rx.decapsulated.clear();
    // Counted once a batch: the counters are shared by all workers.
    packets_to_interface_ += packets;
    bytes_to_interface_ += bytes;
    send_frames(*rx.session->main_transport, rx.control, rx.frames, control_frames_sent_);
    rx.session.reset();
}

size_t PacketLoop::forward_inbound(const std::shared_ptr<const ChannelSession>& session, size_t limit,
                                   bool& transport_open, bool poll_error) {
    TunnelTransport& transport = *session->main_transport;
    ReceiveBatch* rx = nullptr;
    size_t count = 0;
    uint64_t ticket = 0;
    {
        std::lock_guard reading(inbound_reads_);
        ReceiveBatch& slot = inbound_order_->free_batch();
        count = transport.kind() == TransportKind::Stream ? receive_stream(transport, slot, transport_open, poll_error)
                                                          : receive_datagrams(transport, slot, limit);
        if (count == 0)
            return 0;
        slot.session = session;
        ticket = inbound_order_->take();
        rx = &slot;
    }
    open_datagrams(*rx, count);
    inbound_order_->finish(ticket, [this](ReceiveBatch& done) { deliver(done); });
    return count;
}

// The keep-alive takes its turn among the outbound batches: its number is
// set aside after those of the batches read before it.
void PacketLoop::send_keep_alive(const std::shared_ptr<const ChannelSession>& session) {
    OutboundBatch* batch = nullptr;
    uint64_t ticket = 0;
    FrameNumbers numbers;
    try {
        std::lock_guard reading(outbound_reads_);
        OutboundBatch& slot = outbound_order_->free_batch();
        numbers = plugin_->reserve_frame_numbers(*channel_, 1);
        ticket = queue_outbound(slot, session, true);
        batch = &slot;
    } catch (const std::exception& error) {
        failed(std::string("keep-alive failed: ") + error.what());
        return;
    }
    try {
        PacketBufferPtr keep_alive;
        plugin_->get_numbered_keep_alive_payload(*channel_, keep_alive, numbers);
        if (keep_alive)
            batch->encapsulated.append(std::move(keep_alive));
    } catch (const std::exception& error) {
        failed(std::string("keep-alive failed: ") + error.what());
    }
    outbound_order_->finish(ticket, [this](OutboundBatch& done) { send_outbound(done); });
}

// The first worker also runs the keep-alive timer. As outbound, a batch of
// datagrams that came full is followed by the next receive at once; a
// stream is read after each poll.
void PacketLoop::inbound(size_t worker) {
    std::shared_ptr<const ChannelSession> session;
    const int interval = worker == 0 ? options_.keep_alive_interval_ms : 0;
    while (wait_for_session(session)) {
        TunnelTransport& transport = *session->main_transport;
        if (worker >= active_workers(transport)) {
            if (!idle_through(*session))
                return;
            continue;
        }
        const size_t limit = read_limit(transport);
        const bool datagrams = transport.kind() == TransportKind::Datagram;
        bool transport_open = true;
        bool more = false;  // the last receive filled its batch
        uint64_t next_keep_alive = monotonic_ms() + static_cast<uint64_t>(interval);
        for (;;) {
            // Datagrams the transport holds already are not seen by the poll.
            bool readable = transport_open && (more || transport.has_pending());
            bool poll_error = false;
            if (readable) {
                if (stop_.is_set() || session->ended->is_set())
                    break;
            } else {
                int timeout = -1;
                if (interval > 0) {
                    uint64_t now = monotonic_ms();
                    timeout = now >= next_keep_alive ? 0 : static_cast<int>(next_keep_alive - now);
                }
                pollfd fds[3] = {{stop_.fd(), POLLIN, 0},
                                 {session->ended->fd(), POLLIN, 0},
                                 {transport_open ? transport.native_handle() : -1, POLLIN, 0}};
                if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
                    failed("poll of the tunnel transport failed");
                    break;
                }
                if (fds[0].revents || fds[1].revents)
                    break;
                readable = fds[2].revents != 0;
                poll_error = (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            }
            more = false;
            if (readable)
                more = forward_inbound(session, limit, transport_open, poll_error) == limit && datagrams;
            if (interval > 0 && monotonic_ms() >= next_keep_alive) {
                next_keep_alive = monotonic_ms() + static_cast<uint64_t>(interval);
                send_keep_alive(session);
            }
        }
    }
}

}  // namespace kovplatform
