#pragma once
// The pieces every test of tirnel-host against the test portal and gateway
// in the gateway's namespace sets up alike: the gateway's certificate, the
// client's state directory, the portal's configuration with the test root,
// the peer's common options and the host on its TUN channel.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/state_dir.h"
#include "netns.h"
#include "service_test_support.h"
#include "test_support.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace kovtest {

// A server certificate of the test root for the gateway's address, with
// more extension lines when given.
inline void issue_gateway_certificate(const std::string& name, const std::string& address,
                                      const std::string& more_extensions = "") {
    TestPki::http_set().issue(name, "ec:P-256", "root",
                              "basicConstraints = critical,CA:FALSE\nextendedKeyUsage = serverAuth\n"
                              "subjectAltName = IP:" + address + "\n" + more_extensions);
}

// The client's state directory: the probes on loopback and the test root
// trusted in its private ROOT store.
inline void prepare_client_state(const std::string& state) {
    keep_probes_local_in(state);
    kovplatform::set_state_dir(state);
    kovplatform::CertStore::root().add_encoded_certificate(read_file(TestPki::http_set().cert("root")));
    kovplatform::set_state_dir("");
}

// The portal's and the connect's time-outs of the client in the state
// directory made long (a minute): the default five seconds made the verdict
// of a test whose peers do answer depend on how fast the loaded machine
// runs them. Not for tests of those time-outs.
inline void allow_slow_peers(const std::string& state) {
    kovplatform::set_state_dir(state);
    put_setting("Settings", "portal-timeout", "60");
    put_setting("Settings", "connect-timeout", "60");
    kovplatform::set_state_dir("");
}

// The host's profile naming the server, with the user's credential.
inline std::string tunnel_host_profile(const std::string& server, const std::string& user,
                                       const std::string& password) {
    return "{\"servers\": [\"" + server + "\"], \"custom_configuration\": \"<pluginschema><credentials><credential><user>" +
           user + "</user><pass>" + password + "</pass></credential></credentials></pluginschema>\"}";
}

// The portal's configuration that names the gateway in the namespace, with
// the test root as its root CA (the gateway's TLS connections trust only
// those): before and after are elements written before and after the root
// CAs. Written into the folder; its path.
inline std::string tunnel_portal_config(const TempDir& dir, const std::string& root_entry,
                                        const std::string& before = "", const std::string& after = "") {
    std::string text = read_file(source_dir() + "/data/portal_config/gateway_netns.xml");
    text.insert(text.rfind("</policy>"), before + "  <root-ca>\n    <entry name=\"" + root_entry +
                                             "\">\n      <cert>" + read_file(TestPki::http_set().cert("root")) +
                                             "</cert>\n    </entry>\n  </root-ca>\n" + after);
    const std::string path = dir.file("portal-config.xml");
    write_file(path, text);
    return path;
}

// A test peer on port 443 of the address with that certificate of the
// HTTP set and those modules.
inline VpnTestPeer::Options port_443_peer_options(const std::string& address, const std::string& cert_name,
                                                  const std::string& modules) {
    const TestPki& pki = TestPki::http_set();
    VpnTestPeer::Options o;
    o.address = address;
    o.port = 443;
    o.cert = pki.cert(cert_name);
    o.key = pki.key(cert_name);
    o.modules = modules;
    return o;
}

// The test peer in the namespace on port 443 of the address: the modules,
// the user, and the options every such test gives (the portal's
// configuration, the tunnel's address and MTU 1300).
inline VpnTestPeer::Options tunnel_peer_options(const HeldNetworkNamespace& ns, const std::string& address,
                                                const std::string& cert_name, const std::string& modules,
                                                const std::pair<std::string, std::string>& user,
                                                const std::string& portal_config, const std::string& client_inside) {
    VpnTestPeer::Options o = port_443_peer_options(address, cert_name, modules);
    o.users = {user};
    o.command_prefix = ns.enter();
    o.sets = {{"portal.config", portal_config}, {"gateway.ip", client_inside}, {"gateway.mtu", "1300"}};
    return o;
}

// What start_tun_host reads, in the folder and the state directory: the
// client's state (prepare_client_state, allow_slow_peers), the profile
// naming the server with the user's credential, and the prompt answers
// with it, should a credential prompt come.
inline void prepare_tunnel_host_files(const TempDir& dir, const std::string& state, const std::string& server,
                                      const std::string& user, const std::string& password) {
    prepare_client_state(state);
    allow_slow_peers(state);
    write_file(dir.file("profile.json"), tunnel_host_profile(server, user, password));
    write_file(dir.file("prompts.txt"), "# the credential prompt, should one come\ntext " + user + "\ntext " +
                                            password + "\n");
}

// The folder of the machine's host lock that the hosts of this test process
// share (test_main's, never /run/tirnel): given on the command line.
inline std::vector<std::string> test_run_dir_option() {
    const char* folder = std::getenv("TIRNEL_RUN_DIR");
    return folder && *folder ? std::vector<std::string>{"--run-dir", folder} : std::vector<std::string>{};
}

// tirnel-host connecting on its TUN channel, its errors into err; more
// options after the others.
inline bool start_tun_host(ChildProcess& host, const std::string& interface, const std::string& keep_alive_ms,
                           const TempDir& dir, const std::string& state, const std::string& err,
                           const std::vector<std::string>& more = {}, const std::vector<std::string>& under = {}) {
    std::vector<std::string> command = under;  // a program that runs the host, and its arguments
    command.insert(command.end(), {output_dir() + "/tirnel-host", "connect", "--channel", "tun", "--interface",
                                   interface, "--keep-alive", keep_alive_ms, "--profile", dir.file("profile.json"),
                                   "--state-dir", state, "--prompts", dir.file("prompts.txt")});
    for (std::string& option : test_run_dir_option())
        command.push_back(std::move(option));
    command.insert(command.end(), more.begin(), more.end());
    return host.start(command, {ChildProcess::Output::null(), ChildProcess::Output::file(err), ""});
}

// The host's last line of output, with its line end; empty when there is
// none.
inline std::string last_line(const std::string& output) {
    if (output.empty())
        return "";
    const size_t last = output.rfind('\n', output.size() - 2);
    return output.substr(last == std::string::npos ? 0 : last + 1);
}

}  // namespace kovtest
