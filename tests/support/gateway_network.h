#pragma once
// The network of the tunnel's namespace tests: the client's namespace (this
// process moves into a fresh one) and the gateway's (held beside it), joined
// by a veth pair; an HTTP server on the far side of the gateway's TUN device;
// and the counters the test gateway's ESP end reports.
#include <sched.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "test_support.h"

namespace kovtest {

// The client's outer interface is "kv0" with client_outer/24, the gateway's
// "kv1" with gateway_outer/24; the client's default route points at the
// gateway, so that routes around the tunnel have a next hop.
struct GatewayNetwork {
    std::string client_outer = "10.200.1.1";
    std::string gateway_outer = "10.200.1.2";
    std::unique_ptr<HeldNetworkNamespace> gateway;

    // Builds both namespaces; empty when done, else the failing command, or
    // "skip: " and the reason when this machine cannot run such a test (no
    // root, no TUN device, no namespaces).
    std::string build() {
        if (geteuid() != 0)
            return "skip: needs root for network namespaces";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            return "skip: no /dev/net/tun";
        if (unshare(CLONE_NEWNET) != 0)
            return "skip: cannot create a network namespace";
        gateway = std::make_unique<HeldNetworkNamespace>();
        if (!gateway->ok())
            return "a namespace for the gateway";
        const std::vector<std::string> commands = {
            "ip link set lo up",
            "ip link add kv0 type veth peer name kv1 && ip link set kv1 netns " + gateway->path(),
            "ip addr add " + client_outer + "/24 dev kv0 && ip link set kv0 up && ip route add default via " +
                gateway_outer + " dev kv0",
            gateway->shell("ip link set lo up"),
            gateway->shell("ip addr add " + gateway_outer + "/24 dev kv1"),
            gateway->shell("ip link set kv1 up"),
        };
        for (const std::string& command : commands)
            if (run_command(command) != 0)
                return command;
        return "";
    }

    // build() for a fixture's SetUp: true when built; else the test is
    // skipped (this machine cannot run it) or failed, and SetUp returns.
    bool build_for_test() {
        const std::string failed = build();
        if (failed.rfind("skip: ", 0) == 0) {
            [&] { GTEST_SKIP() << failed.substr(6); }();
            return false;
        }
        if (!failed.empty()) {
            ADD_FAILURE() << "network set-up failed at: " << failed;
            return false;
        }
        return true;
    }
};

// An HTTP server in the namespace, serving the files of folder on
// address:port (the address must exist there). True once it listens.
inline bool start_http_server(ChildProcess& server, const HeldNetworkNamespace& ns, const std::string& folder,
                              const std::string& address, int port) {
    std::vector<std::string> args = ns.enter();
    const std::vector<std::string> program = {
        "/usr/bin/python3", "-c",
        "import functools, http.server, sys\n"
        "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "server = http.server.ThreadingHTTPServer((sys.argv[2], int(sys.argv[3])), handler)\n"
        "print('READY', flush=True)\n"
        "server.serve_forever()\n",
        folder, address, std::to_string(port)};
    args.insert(args.end(), program.begin(), program.end());
    std::string line;
    return server.start(args) && server.read_line(line) && line == "READY";
}

// The report file of the test gateway's ESP end (--set esp.report=PATH).
class EspEndReport {
public:
    explicit EspEndReport(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    std::string text() const { return read_file(path_); }

    // A counter; -1 before the first report.
    long counter(const char* name) const {
        Json report(cJSON_Parse(text().c_str()));
        const cJSON* item = report ? cJSON_GetObjectItemCaseSensitive(report.get(), name) : nullptr;
        return cJSON_IsNumber(item) ? static_cast<long>(item->valuedouble) : -1;
    }
    // What the watched link carried outside the tunnel (a JSON list).
    std::string clear_samples() const {
        Json report(cJSON_Parse(text().c_str()));
        char* printed =
            report ? cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(report.get(), "clear_samples")) : nullptr;
        std::string out = printed ? printed : "";
        cJSON_free(printed);
        return out;
    }

private:
    struct JsonDeleter {
        void operator()(cJSON* json) const { cJSON_Delete(json); }
    };
    using Json = std::unique_ptr<cJSON, JsonDeleter>;
    std::string path_;
};

}  // namespace kovtest
