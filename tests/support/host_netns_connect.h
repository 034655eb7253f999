#pragma once
// tirnel-host as built (memory channel) in a network namespace of the
// test's own, against the test portal and gateway on 10.200.1.2:443 there
// (an address on its loopback device; the portal fixture names it as the
// gateway). The test starts the peer with its script and options, the host
// with a profile and a prompt script, and reads how the run ended and what
// the peer recorded.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tls_peer.h"
#include "tunnel_host_netns.h"
#include "vpn_test_peer.h"

namespace kovtest {

inline constexpr char kNetnsPeerAddress[] = "10.200.1.2";
// An address in the namespace that nobody answers: its frames go nowhere.
inline constexpr char kNetnsSilentAddress[] = "10.201.0.2";

// A profile naming the server, with the user and password in its custom
// configuration when a user is given.
inline std::string host_profile(const std::string& server, const std::string& user = "",
                                const std::string& password = "") {
    std::string text = "{\"servers\": [\"" + server + "\"]";
    if (!user.empty())
        text += ", \"custom_configuration\": \"<pluginschema><credentials><credential><user>" + user +
                "</user><pass>" + password + "</pass></credential></credentials></pluginschema>\"";
    return text + "}";
}

struct HostRun {
    int status = -1;
    std::string err;
    std::string last_line;
};

// A test peer on port 443 of the address: the certificate of the HTTP set,
// the modules, the one user, the portal's configuration (a file), and ESP
// off at its gateway.
inline std::unique_ptr<VpnTestPeer> start_netns_peer(const std::string& address, const std::string& cert,
                                                     const std::string& modules,
                                                     const std::pair<std::string, std::string>& user,
                                                     const std::string& portal_config) {
    VpnTestPeer::Options o = port_443_peer_options(address, cert, modules);
    o.users = {user};
    o.sets = {{"portal.config", portal_config}, {"gateway.ipsec", "off"}};
    return std::make_unique<VpnTestPeer>(o);
}

class HostNetnsConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        issue_gateway_certificate("causes_peer", kNetnsPeerAddress);
    }

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
        for (const std::string& command :
             {std::string("ip link set lo up"), std::string("ip addr add ") + kNetnsPeerAddress + "/32 dev lo"})
            ASSERT_EQ(run_command(command), 0) << command;
        prepare_client_state(state_);
        if (AllowsSlowPeers())
            allow_slow_peers(state_);
    }

    // Whether the client waits a minute for the peers (they answer, however
    // slowly a loaded machine runs them), not the product's five seconds:
    // a TLS handshake with the test peer counts against the connect
    // time-out, and a peer starved of the CPU took longer than that. Tests
    // of the time-outs themselves keep the product's.
    virtual bool AllowsSlowPeers() const { return true; }

    // The portal's configuration names the gateway at the peer's address
    // and carries the test root as its root CA.
    virtual std::string PortalConfig() const {
        return tunnel_portal_config(dir_, "causes-root");
    }

    // cert_name: the peer's certificate in the HTTP set, one for the
    // peer's address.
    void StartPeer(const std::string& script = "", std::vector<std::pair<std::string, std::string>> sets = {},
                   std::vector<std::pair<std::string, std::string>> users = {},
                   const std::string& cert_name = "causes_peer") {
        VpnTestPeer::Options o = port_443_peer_options(kNetnsPeerAddress, cert_name, "portal,gateway");
        o.users = std::move(users);
        o.script_json = script;
        sets.emplace_back("portal.config", PortalConfig());
        o.sets = sets;
        peer_ = std::make_unique<VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
    }

    // prompts: the prompt script; none: the host asks on its standard
    // input, which reads /dev/null (no terminal).
    bool StartHost(const std::string& profile, const std::optional<std::string>& prompts) {
        return host_.start(HostArguments(profile, prompts),
                           {ChildProcess::Output::null(), ChildProcess::Output::file(err_), ""});
    }

    // The host without a prompt script, asking on a standard input that the
    // shell's redirection gives ("<FILE", "<&-" for a closed one).
    bool StartHostWithInput(const std::string& profile, const std::string& redirection) {
        std::vector<std::string> arguments = HostArguments(profile, std::nullopt);
        arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection});
        return host_.start(arguments, {ChildProcess::Output::null(), ChildProcess::Output::file(err_), ""});
    }

    // The host's run to its end; the deadline is a safety net only.
    HostRun FinishHost() {
        HostRun run;
        if (wait_until([&] { return !host_.running(); }, std::chrono::minutes(3)))
            run.status = host_.wait();
        run.err = read_file(err_);
        std::string text = run.err;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        run.last_line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        return run;
    }

    // The host's run until it logs in to the gateway (or ends), then
    // stopped; the deadline is a safety net only.
    HostRun RunUntilGatewayLogin() {
        EXPECT_TRUE(wait_until([&] { return !Requests("/ssl-vpn/getconfig.esp").empty() || !host_.running(); },
                               std::chrono::minutes(3)))
            << read_file(err_);
        if (host_.running())
            host_.send_signal(SIGINT);
        return FinishHost();
    }

    // One connect with the profile and the prompt script (none: no
    // terminal), until the gateway has logged it in (then stopped with
    // Ctrl-C) or it ended by itself; the deadline is a safety net only.
    HostRun ConnectUntilLoggedIn(const std::string& profile, const std::optional<std::string>& prompts,
                                 const VpnTestPeer& gateway) {
        auto logins = [&] { return gateway.requests("/ssl-vpn/getconfig.esp").size(); };
        const size_t before = logins();
        EXPECT_TRUE(StartHost(profile, prompts));
        EXPECT_TRUE(wait_until([&] { return logins() > before || !host_.running(); }, std::chrono::minutes(3)))
            << read_file(err_);
        if (host_.running())
            host_.send_signal(SIGINT);
        return FinishHost();
    }

    // The host's command line, with the profile (and the prompt script)
    // written to the test's folder.
    std::vector<std::string> HostArguments(const std::string& profile, const std::optional<std::string>& prompts) {
        write_file(dir_.file("profile.json"), profile);
        std::vector<std::string> arguments = {output_dir() + "/tirnel-host", "connect", "--channel", "memory",
                                              "--keep-alive", "0", "--profile", dir_.file("profile.json"),
                                              "--state-dir", state_};
        if (prompts) {
            write_file(dir_.file("prompts.txt"), *prompts);
            arguments.insert(arguments.end(), {"--prompts", dir_.file("prompts.txt")});
        }
        return arguments;
    }

    std::vector<PeerRequest> Requests(const std::string& path) const {
        std::vector<PeerRequest> out;
        for (const PeerRequest& request : peer_->requests())
            if (request.path == path)
                out.push_back(request);
        return out;
    }

    TempDir dir_;
    const std::string state_ = dir_.file("state");
    const std::string err_ = dir_.file("host-stderr.txt");
    std::unique_ptr<VpnTestPeer> peer_;
    ChildProcess host_;
};

// The same namespace with kNetnsSilentAddress in it: a veth pair carries a
// subnet whose one neighbour, that address, has a hardware address nobody
// owns.
class HostNetnsSilentConnect : public HostNetnsConnect {
protected:
    // Its silences end in the product's own time-outs.
    bool AllowsSlowPeers() const override { return false; }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HostNetnsConnect::SetUp());
        if (IsSkipped())
            return;
        for (const std::string& command :
             {std::string("ip link add kvc0 type veth peer name kvc1"), std::string("ip link set kvc0 up"),
              std::string("ip link set kvc1 up"), std::string("ip addr add 10.201.0.1/24 dev kvc0"),
              std::string("ip neigh add ") + kNetnsSilentAddress + " lladdr 02:00:5e:00:00:99 dev kvc0 nud permanent"})
            ASSERT_EQ(run_command(command), 0) << command;
    }
};

// The lines of a program's output, without their ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

inline constexpr char kPortalStagePrefix[] = "tirnel-host: connecting to portal ";
inline constexpr char kGatewayStagePrefix[] = "tirnel-host: logging in to gateway ";
inline constexpr char kTunnelStageLine[] = "tirnel-host: starting the tunnel...";

// A line tirnel-host says as a stage of the connect starts.
inline bool is_stage_line(const std::string& line) {
    return line.rfind(kPortalStagePrefix, 0) == 0 || line.rfind(kGatewayStagePrefix, 0) == 0 ||
           line == kTunnelStageLine;
}

inline bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace kovtest
