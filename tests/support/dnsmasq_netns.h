#pragma once
// Name resolution inside the test's own namespaces: a private mount and
// network namespace, a veth pair whose near end carries the test's
// addresses, dnsmasq answering on one of them, and a resolv.conf naming it
// bind-mounted over /etc/resolv.conf in the private mount namespace (the
// host's resolver is never touched). Set up once per process, while it has
// one thread; the tests skip when any step is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "netns.h"
#include "test_support.h"

namespace kovtest {

// The "src" address of `ip route get`: the source the kernel's routing picks
// toward the destination.
inline std::string route_source(const std::string& destination) {
    std::string out = command_output("ip -o route get " + destination);
    size_t at = out.find(" src ");
    if (at == std::string::npos)
        return "";
    at += 5;
    return out.substr(at, out.find(' ', at) - at);
}

class DnsmasqNetns {
public:
    struct Setup {
        std::string links;             // shell commands that add the links and addresses
        std::string server;            // the IPv4 address dnsmasq listens on
        std::string resolver_options;  // the resolv.conf "options" line's values
        std::vector<std::string> records;  // dnsmasq's answers (--host-record=..., --address=...)
    };

    // False when namespaces, the links or dnsmasq cannot be had.
    bool start(const Setup& setup) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (!enter_private_network())
            return false;
        if (system(setup.links.c_str()) != 0)
            return false;
        files_ = std::make_unique<TempDir>();
        write_file(files_->file("resolv.conf"),
                   "nameserver " + setup.server + "\noptions " + setup.resolver_options + "\n");
        if (mount(files_->file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return false;
        std::vector<std::string> arguments = {"dnsmasq",      "--keep-in-foreground",
                                              "--conf-file=/dev/null", "--no-resolv",
                                              "--no-hosts",   "--user=root",
                                              "--pid-file=" + files_->file("dnsmasq.pid"),
                                              "--listen-address=" + setup.server, "--bind-interfaces"};
        arguments.insert(arguments.end(), setup.records.begin(), setup.records.end());
        dnsmasq_ = std::make_unique<ChildProcess>();
        if (!dnsmasq_->start(arguments))
            return false;
        // Ready once it answers on its DNS port (TCP, the same listener set);
        // the deadline is only a safety net.
        std::string server = setup.server;
        return wait_until([&] { return dns_port_open(server) || !dnsmasq_->running(); }) && dnsmasq_->running();
    }

private:
    static bool dns_port_open(const std::string& server) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, server.c_str(), &address.sin_addr);
        bool open = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        return open;
    }

    // Declared first so that dnsmasq stops before its folder goes.
    std::unique_ptr<TempDir> files_;
    std::unique_ptr<ChildProcess> dnsmasq_;
};

}  // namespace kovtest
