#include "tinyproxy_peer.h"

#include "loopback_ports.h"

namespace kovtest {

TinyproxyPeer::TinyproxyPeer(const Options& options) {
    // A free port picked here may be taken by the time tinyproxy binds it:
    // then it exits and the next port is tried.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        uint16_t port = options.port ? options.port : free_loopback_port();
        std::string config = "Port " + std::to_string(port) + "\nTimeout 10\nMaxClients 20\nLogLevel Info\n" +
                             "LogFile \"" + dir_.file("tinyproxy.log") + "\"\n";
        if (options.loopback_only)
            config += "Listen 127.0.0.1\nAllow 127.0.0.1\n";
        if (options.connect_port)
            config += "ConnectPort " + std::to_string(options.connect_port) + "\n";
        if (!options.user.empty())
            config += "BasicAuth " + options.user + " " + options.password + "\n";
        write_file(dir_.file("tinyproxy.conf"), config);
        ChildProcess::Output output = ChildProcess::Output::file(dir_.file("stdout.log"));
        if (!child_.start({"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")}, {output, output, ""}))
            return;
        if (wait_for_loopback_port(port, [&] { return child_.running(); }))
            port_ = port;
        else
            child_.stop();
        if (options.port)
            break;
    }
}

}  // namespace kovtest
