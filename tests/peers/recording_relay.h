#pragma once
// A TCP relay on 127.0.0.1 in front of a peer on another loopback port (a
// proxy, say): it passes every connection's bytes both ways and keeps what
// the clients sent, to show what a client let a peer see.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovtest {

class RecordingRelay {
public:
    explicit RecordingRelay(uint16_t target_port);
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    bool ok() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    // What the clients sent, one text per connection in the order they came.
    std::vector<std::string> received() const;
    // The same, joined connection after connection.
    std::string received_text() const;

private:
    void accept_loop();
    void relay(int client, size_t index);

    const uint16_t target_port_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> received_;
    std::vector<std::thread> relays_;  // joined by the destructor
    std::thread acceptor_;
};

// The headers (request line up to the blank line) of the CONNECT requests
// in what a client sent to a proxy, in order.
std::vector<std::string> connect_request_headers(const std::string& sent);

}  // namespace kovtest
