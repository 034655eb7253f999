#pragma once
// The test portal and gateway (tests/peers/vpn_test_peer.py) as a child
// process: started with its options, its recorded requests read back, its
// script rewritten between steps. The destructor stops it and removes its
// files.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace kovtest {

// One request as the peer recorded it, before answering.
struct PeerRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> form;  // in the body's order
    std::string body;
    std::string request_line;  // as it came, without the line end
    int answer_status = 0;  // 0: dropped without an answer
    uint64_t arrival = 0;   // the peer's count of requests read, this one included

    std::vector<std::string> form_names() const;
    // The first form field of that name; empty when absent (see has_field).
    std::string field(const std::string& name) const;
    bool has_field(const std::string& name) const;
    // The first header of that name, compared without case; empty when absent.
    std::string header(const std::string& name) const;
};

class VpnTestPeer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: any free port
        std::string cert, key;  // PEM files; both empty: plain HTTP
        std::vector<std::pair<std::string, std::string>> users;
        std::vector<std::pair<std::string, std::string>> sets;  // --set KEY=VALUE
        std::string modules = "portal,gateway";
        std::string script_json;                  // the first script; empty: none
        std::vector<std::string> command_prefix;  // e.g. {"ip", "netns", "exec", "gw"}
        std::string client_ca;  // PEM file: a client certificate of this CA is required
    };

    explicit VpnTestPeer(const Options& options);
    ~VpnTestPeer();
    VpnTestPeer(const VpnTestPeer&) = delete;
    VpnTestPeer& operator=(const VpnTestPeer&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // Every start-up line the peer printed, "PORT <n>" last.
    const std::vector<std::string>& start_lines() const { return start_lines_; }
    // The value after "<prefix> " in a start-up line (e.g. "ESP-PORT"); empty
    // when no line has it.
    std::string start_value(const std::string& prefix) const;

    // Replaces the script; the peer reads it again at its next request.
    void set_script(const std::string& json);
    // The requests recorded so far, in the order the peer read them (a slow
    // answer is recorded after the answers of later requests).
    std::vector<PeerRequest> requests() const;
    // The recorded requests to that path, in order.
    std::vector<PeerRequest> requests_to(const std::string& path) const;
    // The recorded requests to that path, in order.
    std::vector<PeerRequest> requests(const std::string& path) const;
    // Waits until at least count requests are recorded (the deadline is a
    // safety net only).
    bool wait_for_requests(size_t count) const;
    const std::string& record_path() const { return record_; }

private:
    TempDir dir_;
    std::string record_, script_;
    ChildProcess child_;
    uint16_t port_ = 0;
    std::vector<std::string> start_lines_;
};

}  // namespace kovtest
