#pragma once
// A connected UDP socket with an asynchronous receive path: while a message
// handler is registered, a receive thread hands it each datagram that
// arrives (at most kMaxDatagram bytes of it). A failed receive is kept as
// the socket's error status and reported to the error handler; the thread
// goes on. Removing the handler ends the thread and waits for a call in
// progress, so the tunnel can hand the socket to the VPN channel (as its
// transport) without the thread taking the channel's datagrams.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "kovplatform/event.h"
#include "kovplatform/tunnel_transport.h"

namespace kovplatform {

class DatagramSocket {
public:
    static constexpr size_t kMaxDatagram = 2048;
    using MessageHandler = std::function<void(std::span<const uint8_t> datagram)>;
    // The errno of a failed receive.
    using ErrorHandler = std::function<void(int error_status)>;

    DatagramSocket() = default;
    // Removes the handler (ending the thread) and lets go of the socket; the
    // descriptor closes once no transport handed out holds it.
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // Resolves host (an address or a name) and connects a UDP socket to the
    // first address that takes it, port given in decimal; prepare, when
    // given, is called with each socket before it connects. Throws
    // PlatformError; once connected a second connect is refused.
    void connect(const std::string& host, const std::string& port,
                 const std::function<void(int socket)>& prepare = nullptr);
    bool connected() const { return transport_ != nullptr; }

    // Registers the handlers and starts the receive thread. Throws
    // PlatformError when not connected or a handler is registered already.
    void set_message_handler(MessageHandler on_message, ErrorHandler on_error = nullptr);
    // Ends the receive thread after the call in progress; nothing is called
    // afterwards. Safe to call when none is registered, and from a handler
    // (the thread then ends after it returns).
    void remove_message_handler();
    bool has_message_handler() const;

    // The errno of the latest failed receive, 0 when none failed.
    int error_status() const { return error_status_.load(); }

    // Sends one datagram whole. Throws PlatformError.
    void send(std::span<const uint8_t> datagram);
    // The socket as the tunnel's outer transport (a datagram transport);
    // null before connect.
    std::shared_ptr<TunnelTransport> transport() const { return transport_; }

private:
    void receive_loop();

    std::shared_ptr<SocketTransport> transport_;
    mutable std::recursive_mutex handler_lock_;
    MessageHandler on_message_;
    ErrorHandler on_error_;
    std::thread thread_;
    std::unique_ptr<Event> stop_;
    std::atomic<int> error_status_{0};
};

}  // namespace kovplatform
