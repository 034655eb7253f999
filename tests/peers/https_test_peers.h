#pragma once
// TLS peers for the HTTP client's tests on the loopback address: the Python
// test server of tests/peers (status codes, headers, echo, silence) and
// "openssl s_server -WWW" (which asks for client certificates, naming the
// CAs of its CA file). Stopped by their destructors.
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_ports.h"
#include "test_support.h"

namespace kovtest {

// tests/peers/https_test_server.py; plain HTTP when no certificate is given.
// On a port of its own choosing, or on the one given (a server that
// follows another on its address).
class HttpsTestServer {
public:
    HttpsTestServer(const std::string& cert, const std::string& key, const std::string& address = "127.0.0.1",
                    uint16_t port = 0) {
        std::vector<std::string> arguments = {"/usr/bin/python3", source_dir() + "/peers/https_test_server.py",
                                              "--address", address, "--port", std::to_string(port)};
        if (!cert.empty())
            arguments.insert(arguments.end(), {"--cert", cert, "--key", key});
        std::string line;
        if (child_.start(arguments) && child_.read_line(line) && line.rfind("PORT ", 0) == 0)
            port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
};

// openssl s_server -WWW serving the files of a folder; with a CA file it
// requires a client certificate issued by one of its CAs and names them.
class OpensslWwwServer {
public:
    OpensslWwwServer(const std::string& cert, const std::string& key, const std::string& folder,
                     const std::string& client_ca_file = "") {
        port_ = free_loopback_port();
        std::vector<std::string> arguments = {"openssl", "s_server", "-quiet", "-accept",
                                              "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key,
                                              "-WWW"};
        if (!client_ca_file.empty())
            arguments.insert(arguments.end(), {"-Verify", "2", "-CAfile", client_ca_file});
        if (!child_.start(arguments, folder) || !wait_for_loopback_port(port_, [&] { return child_.running(); }))
            port_ = 0;
    }
    bool ok() const { return port_ != 0 && loopback_port_open(port_); }
    uint16_t port() const { return port_; }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace kovtest
