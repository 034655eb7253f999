#pragma once
// A real tinyproxy with a generated configuration, started on a given or a
// free port and stopped by the destructor.
#include <cstdint>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace kovtest {

class TinyproxyPeer {
public:
    struct Options {
        uint16_t port = 0;          // 0: a free port on 127.0.0.1
        uint16_t connect_port = 0;  // the only port CONNECT may reach; 0: tinyproxy's default
        std::string user;           // with password: Basic authentication
        std::string password;
        // Listen on 127.0.0.1 and serve it alone. Off for tests in a
        // namespace of their own, which holds nothing but the test (tinyproxy
        // misreads IPv6 client addresses in "Allow" lines).
        bool loopback_only = true;
    };

    explicit TinyproxyPeer(const Options& options);
    // In a namespace of the test's own: port and the one CONNECT port.
    TinyproxyPeer(uint16_t port, uint16_t connect_port, const std::string& user = "",
                  const std::string& password = "")
        : TinyproxyPeer(Options{port, connect_port, user, password, false}) {}

    TinyproxyPeer(const TinyproxyPeer&) = delete;
    TinyproxyPeer& operator=(const TinyproxyPeer&) = delete;

    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string log() const { return read_file(dir_.file("tinyproxy.log")); }

private:
    TempDir dir_;
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace kovtest
