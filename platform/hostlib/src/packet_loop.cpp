#include "kovplatform/packet_loop.h"

#include "kovplatform/clock.h"
#include "kovplatform/interface_gone.h"
#include "kovplatform/platform_error.h"

#include <poll.h>

#include <exception>
#include <string>

namespace kovplatform {

PacketLoop::PacketLoop(std::shared_ptr<VpnChannel> channel, std::shared_ptr<VpnPlugIn> plugin,
                       PacketLoopOptions options)
    : channel_(std::move(channel)), plugin_(std::move(plugin)), options_(std::move(options)) {
    if (!channel_ || !plugin_)
        throw PlatformError(kErrorInvalidArg, "packet loop needs a channel and a plug-in");
    if (options_.batch_size == 0)
        throw PlatformError(kErrorInvalidArg, "packet loop batch size 0");
}

PacketLoop::~PacketLoop() {
    stop();
}

void PacketLoop::start() {
    if (outbound_thread_.joinable())
        return;
    stop_.reset();
    outbound_thread_ = std::thread([this] { outbound(); });
    inbound_thread_ = std::thread([this] { inbound(); });
}

void PacketLoop::stop() {
    stop_.set();
    if (outbound_thread_.joinable())
        outbound_thread_.join();
    if (inbound_thread_.joinable())
        inbound_thread_.join();
}

PacketLoopStats PacketLoop::stats() const {
    PacketLoopStats out;
    out.packets_from_interface = packets_from_interface_.load();
    out.bytes_from_interface = bytes_from_interface_.load();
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

// The interface is gone for good: the session ends with the reason (once;
// the other thread may find the same).
void PacketLoop::interface_went_away(const PlatformError& gone) {
    failed(gone.what());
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

void PacketLoop::send_frame(TunnelTransport& transport, const PacketBuffer& frame,
                            std::atomic<uint64_t>& counter) {
    if (frame.length() == 0)
        return;
    try {
        transport.send(frame.bytes());
        ++counter;
    } catch (const std::exception& error) {
        failed(std::string("send on the tunnel transport failed: ") + error.what());
    }
}

void PacketLoop::send_frames(TunnelTransport& transport, PacketBufferList& frames,
                             std::vector<std::span<const uint8_t>>& batch, std::atomic<uint64_t>& counter) {
    batch.clear();
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames.at(i)->length() != 0)
            batch.emplace_back(frames.at(i)->bytes());
    if (!batch.empty())
        counter += transport.send_batch(batch, [this](const std::exception& error) {
            failed(std::string("send on the tunnel transport failed: ") + error.what());
        });
    frames.clear();
}

// Every wake-up reads what the interface has waiting, up to a batch, and
// sends the batch's frames in one call.
void PacketLoop::outbound() {
    PacketBufferList packets;
    PacketBufferList encapsulated;
    std::vector<std::span<const uint8_t>> batch;
    batch.reserve(options_.batch_size);
    std::shared_ptr<const ChannelSession> session;
    while (wait_for_session(session)) {
        TunnelTransport& transport = *session->main_transport;
        for (;;) {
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
            try {
                while (packets.size() < options_.batch_size) {
                    PacketBufferPtr buffer = channel_->pool()->acquire();
                    if (!channel_->read_interface_packet(*buffer))
                        break;
                    bytes_from_interface_ += buffer->length();
                    packets.append(std::move(buffer));
                    ++packets_from_interface_;
                }
                if (!packets.empty())
                    plugin_->encapsulate(*channel_, packets, encapsulated);
            } catch (const InterfaceGone& gone) {
                interface_went_away(gone);
                packets.clear();
                encapsulated.clear();
                break;
            } catch (const std::exception& error) {
                failed(std::string("outbound packets dropped: ") + error.what());
            }
            send_frames(transport, encapsulated, batch, frames_sent_);
            packets.clear();  // what the plug-in left behind is not sent
        }
    }
}

// Reads what the transport has waiting: a batch of datagrams in one call
// (the buffers are kept for the next batch), or what a stream gives.
void PacketLoop::receive(TunnelTransport& transport, ReceiveBatch& rx, bool& transport_open,
                         PacketBufferList& decapsulated, PacketBufferList& control, bool poll_error) {
    if (transport.kind() == TransportKind::Stream) {
        try {
            PacketBufferPtr received = channel_->pool()->acquire();
            std::optional<size_t> length = transport.receive({received->data(), received->capacity()});
            if (length && *length == 0) {
                transport_open = false;  // the peer closed; wait for a new session
                failed("the tunnel transport was closed by the peer");
            } else if (length) {
                received->set_length(*length);
                ++transport_reads_;
                plugin_->decapsulate(*channel_, *received, decapsulated, control);
            }
        } catch (const std::exception& error) {
            failed(std::string("inbound data dropped: ") + error.what());
            if (poll_error)
                transport_open = false;
        }
        return;
    }
    size_t count = 0;
    try {
        for (size_t i = 0; i < rx.buffers.size(); ++i) {
            if (!rx.buffers[i])
                rx.buffers[i] = channel_->pool()->acquire();
            rx.spans[i] = {rx.buffers[i]->data(), rx.buffers[i]->capacity()};
        }
        count = transport.receive_batch(rx.spans, rx.lengths);
    } catch (const std::exception& error) {
        failed(std::string("inbound data dropped: ") + error.what());
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        PacketBuffer& received = *rx.buffers[i];
        if (rx.lengths[i] > received.capacity()) {
            failed("inbound data dropped: datagram of " + std::to_string(rx.lengths[i]) +
                   " bytes is longer than the buffer");
            continue;
        }
        ++transport_reads_;
        try {
            received.set_length(rx.lengths[i]);
            plugin_->decapsulate(*channel_, received, decapsulated, control);
        } catch (const std::exception& error) {
            failed(std::string("inbound data dropped: ") + error.what());
        }
    }
}

void PacketLoop::inbound() {
    PacketBufferList decapsulated;
    PacketBufferList control;
    std::vector<std::span<const uint8_t>> batch;
    batch.reserve(options_.batch_size);
    ReceiveBatch rx;
    rx.buffers.resize(options_.batch_size);
    rx.spans.resize(options_.batch_size);
    rx.lengths.resize(options_.batch_size);
    std::shared_ptr<const ChannelSession> session;
    const int interval = options_.keep_alive_interval_ms;
    while (wait_for_session(session)) {
        TunnelTransport& transport = *session->main_transport;
        bool transport_open = true;
        uint64_t next_keep_alive = monotonic_ms() + static_cast<uint64_t>(interval);
        for (;;) {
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
            if (fds[2].revents) {
                receive(transport, rx, transport_open, decapsulated, control,
                        (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
                while (PacketBufferPtr packet = decapsulated.remove_at_begin()) {
                    try {
                        channel_->write_interface_packet(*packet);
                        ++packets_to_interface_;
                        bytes_to_interface_ += packet->length();
                    } catch (const InterfaceGone& gone) {
                        interface_went_away(gone);
                        decapsulated.clear();
                    } catch (const std::exception& error) {
                        failed(std::string("packet to the virtual interface dropped: ") +
                               error.what());
                    }
                }
                send_frames(transport, control, batch, control_frames_sent_);
            }
            if (interval > 0 && monotonic_ms() >= next_keep_alive) {
                next_keep_alive = monotonic_ms() + static_cast<uint64_t>(interval);
                try {
                    PacketBufferPtr keep_alive;
                    plugin_->get_keep_alive_payload(*channel_, keep_alive);
                    if (keep_alive)
                        send_frame(transport, *keep_alive, keep_alives_sent_);
                } catch (const std::exception& error) {
                    failed(std::string("keep-alive failed: ") + error.what());
                }
            }
        }
    }
}

}  // namespace kovplatform
