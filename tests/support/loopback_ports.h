#pragma once
// Ports on the loopback address for tests that start their own peers.
#include <chrono>
#include <cstdint>

namespace kovtest {

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_loopback_port();

// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool loopback_port_open(uint16_t port);

// Waits until 127.0.0.1:port accepts connections; false when the deadline,
// a safety net only, passed first or while_alive() turned false.
template <typename Alive>
bool wait_for_loopback_port(uint16_t port, Alive while_alive,
                            std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace kovtest

#include "test_support.h"

template <typename Alive>
bool kovtest::wait_for_loopback_port(uint16_t port, Alive while_alive, std::chrono::milliseconds deadline) {
    bool open = false;
    wait_until([&] { return (open = loopback_port_open(port)) || !while_alive(); }, deadline);
    return open;
}
