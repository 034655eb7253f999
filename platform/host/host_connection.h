#pragma once
// One connection of tirnel-host, from the plug-in's connect to its
// disconnect, driven from the host's control thread:
//  - connect and disconnect run on threads of their own, so the control
//    thread always hears the signals;
//  - the first stop signal (Ctrl-C, SIGTERM, SIGHUP...) prints
//    "disconnecting...", cancels every terminal prompt and starts the
//    plug-in's disconnect at once, whatever stage the connect is in;
//  - a second INT, TERM or QUIT while disconnecting ends the process at
//    once, after the channel's stop (interface, addresses and routes;
//    bounded in time) and without the logout; a second hang-up (a closing
//    terminal sends more than one) does not; while the disconnect after
//    the session's own failure runs, the first INT, TERM or QUIT does the
//    same, and the failure's status stays;
//  - each stage of the connect (portal, gateway login, tunnel) prints one
//    line as the plug-in reports it;
//  - SIGUSR1, and every --status-interval, prints one status line, and
//    "tirnel-host status" gets the same line through the status socket;
//    before the connection is up it names the stage the connect is in, and
//    its traffic is counted as the ending line counts it (what the
//    interface carried: sent is what the tunnel's transport took or the
//    tunnel sent itself, and the interface's packets that did not go out
//    are said as dropped);
//  - the end prints one line: the failure, the interruption, or the
//    duration and traffic of a connection the user ended (the status line
//    and this one add the datagrams the kernel dropped at the tunnel's
//    socket when the tunnel runs over one, and the packets for the VPN's
//    networks that the TUN channel's rule set dropped on their way around
//    the tunnel when there were any), there with what
//    the disconnect could not do when the plug-in said so (the channel's
//    error message, e.g. a logout the gateway did not confirm).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host_options.h"
#include "host_status_socket.h"
#include "kovplatform/clock.h"
#include "kovplatform/event.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/repeated_lines.h"
#include "kovplatform/vpn_channel.h"
#include "kovplatform/vpn_plugin.h"

class HostConnection {
public:
    // prompts_cancelled is set when the user interrupts: the terminal
    // prompts wait on it. let_go runs before the process ends at once (a
    // second Ctrl-C while disconnecting) once the channel has stopped: it
    // lets go of what the host holds (the machine's lock and its file).
    HostConnection(std::shared_ptr<kovplatform::VpnChannel> channel, std::shared_ptr<kovplatform::VpnPlugIn> plugin,
                   const HostOptions& options, kovplatform::Event& prompts_cancelled,
                   const StatusSocket& status_socket, std::function<void()> let_go = {});
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Connects, carries the packets until the connection fails or a stop
    // signal comes, disconnects; the HostExit status, its line printed.
    int run();

private:
    void start_connect();
    // Until a stop signal, a failure, or a channel that ended.
    void wait_for_end();
    void on_connect_done();
    // Why a terminated channel ended, in words.
    std::string ending_cause() const;
    void disconnect();
    [[noreturn]] void quick_exit(int signal_number);
    void print_status();
    // The status line's text (after "status: ").
    std::string status_text();
    // Hears a stage of the connect: says it, and keeps it for the status.
    void on_stage(kovplatform::ConnectStage stage, const std::string& peer);
    // The channel's error message, once (empty when none was set since).
    std::string take_error_message();
    std::string traffic_text() const;
    std::string drops_text() const;
    std::string ending_drops_text() const;
    std::string around_text() const;

    std::shared_ptr<kovplatform::VpnChannel> channel_;
    std::shared_ptr<kovplatform::VpnPlugIn> plugin_;
    const HostOptions& options_;
    kovplatform::Event& prompts_cancelled_;
    const StatusSocket& status_socket_;
    const std::function<void()> let_go_;
    std::mutex stage_lock_;
    std::string stage_;  // what the connect does, as the status names it
    std::string gateway_;  // the gateway of the last login or tunnel stage (outside text)
    // The packet loop's failures, a flood of one kind told once in a while
    // with its count (before the loop: it outlives the loop's threads).
    kovplatform::RepeatedLines packet_lines_;
    kovplatform::PacketLoop loop_;
    kovplatform::Event connect_done_{kovplatform::EventReset::Manual};
    std::string connect_error_;  // written by the connect thread before connect_done_
    std::thread connector_;
    // Set once the connect's and the disconnect's threads have both ended.
    kovplatform::CountdownEvent threads_ended_{2};

    std::string failure_;
    std::optional<int> stop_signal_;
    bool connected_ = false;
    uint64_t connected_at_ms_ = 0;
    uint64_t ended_at_ms_ = 0;  // when the user asked to disconnect (0: not yet)
};
