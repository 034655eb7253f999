#include "host_connection.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <initializer_list>
#include <vector>

#include "host_lines.h"
#include "host_signals.h"
#include "kovplatform/count_text.h"
#include "kovplatform/duration_text.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/tun_vpn_channel.h"

using namespace kovplatform;

namespace {

// How long the quick exit gives the channel to take down what it applied.
constexpr int kQuickStopMs = 5000;
constexpr int kWaitTimedOut = -1;
constexpr int kWaitFailed = -2;

void say(const std::string& line) {
    say_printable_line(printable_text(line));
}

// What the connect does at a stage, in words; the peer's name is a peer's
// text.
std::string stage_text(ConnectStage stage, const std::string& peer) {
    constexpr size_t kNameLimit = 256;
    switch (stage) {
    case ConnectStage::Portal:
        return "connecting to portal " + printable_text(peer, kNameLimit);
    case ConnectStage::SavedPortal:
        return printable_text(peer, kNameLimit) + "; connecting with the configuration it gave before";
    case ConnectStage::GatewayLogin:
        return "logging in to gateway " + printable_text(peer, kNameLimit);
    case ConnectStage::Tunnel:
        return "starting the tunnel";
    }
    return "connecting";
}

// Waits until one of the descriptors is readable (a negative one is left
// out): its index, kWaitTimedOut or kWaitFailed.
int wait_readable(std::initializer_list<int> fds, int timeout_ms) {
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    for (;;) {
        int ready = poll(polls.data(), polls.size(), timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return kWaitFailed;
        if (ready == 0)
            return kWaitTimedOut;
        for (size_t i = 0; i < polls.size(); ++i)
            if (polls[i].revents)
                return static_cast<int>(i);
    }
}

PacketLoopOptions loop_options(const HostOptions& options, RepeatedLines& lines) {
    PacketLoopOptions loop;
    loop.keep_alive_interval_ms = options.keep_alive_ms;
    loop.workers = static_cast<size_t>(options.workers);
    // As many packets a batch as one receive of the socket gives: a TCP
    // super-packet of the device (up to 64 KiB) is one batch.
    loop.batch_size = 64;
    loop.log = [&lines](std::string_view text) { lines.say("packet: " + std::string(text)); };
    return loop;
}

}  // namespace

HostConnection::HostConnection(std::shared_ptr<VpnChannel> channel, std::shared_ptr<VpnPlugIn> plugin,
                               const HostOptions& options, Event& prompts_cancelled,
                               const StatusSocket& status_socket, std::function<void()> let_go)
    : channel_(std::move(channel)),
      plugin_(std::move(plugin)),
      options_(options),
      prompts_cancelled_(prompts_cancelled),
      status_socket_(status_socket),
      let_go_(std::move(let_go)),
      packet_lines_([](const std::string& line) { say(line); }),
      loop_(channel_, plugin_, loop_options(options, packet_lines_)) {
    // The user sees what the connect is waiting for.
    channel_->set_stage_listener([this](ConnectStage stage, const std::string& peer) { on_stage(stage, peer); });
    // What the plug-in did on its own (a damaged file kept aside) is the
    // user's to know.
    channel_->set_notice_listener([](const std::string& line) { say(line); });
}

void HostConnection::on_stage(ConnectStage stage, const std::string& peer) {
    std::string text = stage_text(stage, peer);
    say_printable_line(text + "...");
    std::lock_guard guard(stage_lock_);
    stage_ = std::move(text);
    if (stage == ConnectStage::GatewayLogin || stage == ConnectStage::Tunnel)
        gateway_ = peer;
}

HostConnection::~HostConnection() {
    if (connector_.joinable())
        connector_.join();
    channel_->set_stage_listener(nullptr);
    channel_->set_notice_listener(nullptr);
}

int HostConnection::run() {
    loop_.start();
    start_connect();
    wait_for_end();
    // An ending is told at once; the disconnect (a logout the gateway may
    // never answer) follows while the session's routes still stand.
    if (!failure_.empty())
        say(failure_ + ending_drops_text());
    // Whatever ended the wait, no prompt may hold up the disconnect.
    prompts_cancelled_.set();
    take_error_message();  // what the plug-in said before is not the disconnect's outcome
    disconnect();
    // What the disconnect could not do (a logout the gateway did not
    // confirm); told when the user ended a working connection (after a
    // failure the failure is the one thing to tell).
    const std::string note = take_error_message();
    loop_.stop();
    packet_lines_.flush();

    if (!failure_.empty())
        return kExitConnectionFailed;
    if (!connected_) {
        say("interrupted before the connection came up" + ending_drops_text());
        return kExitInterrupted;
    }
    const std::string session = duration_text((ended_at_ms_ - connected_at_ms_) / 1000) + "; " + traffic_text() +
                                drops_text() + around_text();
    say(note.empty() ? "disconnected after " + session : "disconnected; " + note + " (connected " + session + ")");
    return kExitDisconnected;
}

std::string HostConnection::take_error_message() {
    auto* tun = dynamic_cast<TunVpnChannel*>(channel_.get());
    return tun ? tun->take_error_message() : std::string();
}

// Connect blocks until the connection is up or has failed: its own thread.
void HostConnection::start_connect() {
    connector_ = std::thread([this] {
        try {
            plugin_->connect(channel_);
        } catch (const std::exception& error) {
            connect_error_ = error.what();
        }
        connect_done_.set();
        threads_ended_.arrive();
    });
}

void HostConnection::wait_for_end() {
    const uint64_t interval_ms = static_cast<uint64_t>(options_.status_interval_minutes) * 60000;
    uint64_t next_status = 0;
    bool connect_seen = false;  // the connect's end has been taken
    while (failure_.empty()) {
        int timeout = -1;
        if (connected_ && interval_ms) {
            uint64_t now = monotonic_ms();
            timeout = now >= next_status ? 0 : static_cast<int>(next_status - now);
        }
        int which = wait_readable({stop_signal_fd(), status_signal_fd(), channel_->finished_event().fd(),
                                   connect_seen ? -1 : connect_done_.fd(), status_socket_.fd()},
                                  timeout);
        if (which == 4) {
            status_socket_.answer("status: " + status_text());
        } else if (which == kWaitTimedOut || which == 1) {
            take_status_request();
            print_status();
            next_status = monotonic_ms() + interval_ms;
        } else if (which == 0) {
            stop_signal_ = take_stop_signal();
            if (stop_signal_) {
                ended_at_ms_ = monotonic_ms();
                say("disconnecting... (" + signal_reason(*stop_signal_) + ")");
                return;
            }
        } else if (which == 2) {
            if (channel_->state() == ChannelState::Terminated)
                failure_ = "connection ended: " + ending_cause();
            else if (connect_done_.is_set() && !connect_error_.empty())
                failure_ = "connect failed: " + connect_error_;
            else
                failure_ = "the channel was stopped";
        } else if (which == 3) {
            connect_seen = true;
            on_connect_done();
            next_status = monotonic_ms() + interval_ms;
        } else {
            failure_ = "waiting for the connection failed";
        }
    }
}

void HostConnection::on_connect_done() {
    // Through the event's lock: what the connect thread wrote before it set
    // the event is seen here.
    if (!connect_done_.is_set())
        return;
    if (!connect_error_.empty()) {
        failure_ = "connect failed: " + connect_error_;
        return;
    }
    if (channel_->state() == ChannelState::Terminated) {
        failure_ = "connection ended: " + ending_cause();
        return;
    }
    connected_ = true;
    connected_at_ms_ = monotonic_ms();
    auto* tun = dynamic_cast<TunVpnChannel*>(channel_.get());
    std::string status = tun ? tun->status_line() : std::string();
    say("connected" + (status.empty() ? std::string() : ": " + status) + "; Ctrl-C disconnects");
}

// A start the channel refused (a route held by another interface, say) is
// the cause, more precise than the plug-in's own text for the ending it
// brings.
std::string HostConnection::ending_cause() const {
    std::string refused = channel_->start_failure();
    return refused.empty() ? channel_->termination_message() : refused;
}

// Disconnect on a thread of its own; the control thread still hears a
// second stop signal, also while a connect that the disconnect ended is
// coming back.
void HostConnection::disconnect() {
    // A session the user ends logs out of its gateway first, which may keep
    // the user waiting for as long as the gateway takes to answer. (An
    // ending of the session's own was told already, and stays the last
    // line.)
    if (connected_ && failure_.empty()) {
        std::lock_guard guard(stage_lock_);
        say_printable_line(gateway_.empty() ? std::string("logging out of the gateway...")
                                       : "logging out of gateway " + printable_text(gateway_, 256) + "...");
    }
    if (!ended_at_ms_)
        ended_at_ms_ = monotonic_ms();
    std::thread disconnector([&] {
        try {
            plugin_->disconnect(channel_);
        } catch (const std::exception& error) {
            say(std::string("disconnect: ") + error.what());
        }
        threads_ended_.arrive();
    });
    // One event for the ends of both threads: two events looked at one
    // after the other miss the one that is set between the looks.
    while (!threads_ended_.is_set()) {
        int which =
            wait_readable({stop_signal_fd(), status_signal_fd(), threads_ended_.fd(), status_socket_.fd()}, -1);
        if (which == 0) {
            // A hang-up comes more than once when a terminal closes (from
            // the kernel and from the shell): only the user's own
            // interrupt gives up the clean disconnect (the second, or the
            // first after the session's own failure).
            std::optional<int> again = take_stop_signal();
            if (again && (*again == SIGINT || *again == SIGTERM || *again == SIGQUIT))
                quick_exit(*again);
        } else if (which == 1 && take_status_request()) {
            say("status: disconnecting");
        } else if (which == 3) {
            status_socket_.answer("status: disconnecting");
        } else if (which == kWaitFailed) {
            break;
        }
    }
    disconnector.join();
    connector_.join();
}

// The user wants out now: the channel takes down its interface, addresses
// and routes (within kQuickStopMs), the logout is left out.
void HostConnection::quick_exit(int signal_number) {
    auto stopped = std::make_shared<Event>(EventReset::Manual);
    std::thread([channel = channel_, stopped] {
        try {
            channel->stop();
        } catch (const std::exception&) {
            // The stop of a channel reports its own failures.
        }
        stopped->set();
    }).detach();
    bool done = stopped->wait(kQuickStopMs);
    // After the session's own failure the user's interrupt is the first:
    // the failure, told already, stays the ending and gives the status.
    const bool after_failure = !failure_.empty();
    say(std::string(after_failure ? "interrupted (" : "interrupted again (") + signal_reason(signal_number) +
        ") while disconnecting" + (after_failure ? " after the failure: " : ": ") +
        (done ? std::string("interface and routes removed, logout skipped")
              : "the interface was not taken down within " + std::to_string(kQuickStopMs / 1000) +
                    " s, logout skipped") +
        ending_drops_text());
    // A connect thread that has ended is joined; one still running ends
    // with the process.
    if (connect_done_.is_set() && connector_.joinable())
        connector_.join();
    // Only once nothing of the session stands: otherwise the lock's note
    // tells the next host whose record names what is left.
    if (done && let_go_)
        let_go_();
    restore_terminal();
    _exit(after_failure ? kExitConnectionFailed : kExitInterrupted);
}

void HostConnection::print_status() {
    say("status: " + status_text());
}

// Before the connection is up: the stage; then the plug-in's description of
// the tunnel with what the interface carried, counted as the ending line
// counts it.
std::string HostConnection::status_text() {
    if (!connected_) {
        std::lock_guard guard(stage_lock_);
        return stage_.empty() ? "connecting (starting the client)" : stage_;
    }
    std::string text;
    try {
        text = plugin_->status_text();
    } catch (const std::exception& error) {
        text = std::string("no status from the plug-in: ") + error.what();
    }
    if (text.empty())
        text = "connected for " + duration_text((monotonic_ms() - connected_at_ms_) / 1000);
    return text + ", " + traffic_text() + drops_text() + around_text();
}

// What the kernel dropped at the tunnel's datagram socket; nothing for a
// stream tunnel.
std::string HostConnection::drops_text() const {
    std::optional<uint64_t> drops = channel_->dropped_datagrams();
    return drops ? ", " + count_text(*drops, "datagram") + " dropped at the tunnel's socket" : std::string();
}

// What the session's rule set dropped (on its way around the tunnel, of a
// family held back, arriving in the VPN's name), and how often and how
// long another program had it removed; nothing when it dropped nothing
// and stood throughout.
std::string HostConnection::around_text() const {
    auto* tun = dynamic_cast<TunVpnChannel*>(channel_.get());
    if (!tun)
        return {};
    return tun->rule_set_text();
}

// The same count for an ending that tells no traffic (a failure, an
// interrupt): "; " and the count, nothing when it dropped nothing.
std::string HostConnection::ending_drops_text() const {
    const std::string around = around_text();
    return around.empty() ? around : ";" + around.substr(1);
}

// What the interface carried: sent is what the tunnel's transport took or
// the tunnel sent itself, and what it read of the interface but did not
// send is said as dropped.
std::string HostConnection::traffic_text() const {
    PacketLoopStats stats = loop_.stats();
    return "sent " + count_text(stats.packets_sent, "packet") + " (" + count_text(stats.bytes_sent, "byte") +
           "), received " + count_text(stats.packets_to_interface, "packet") + " (" +
           count_text(stats.bytes_to_interface, "byte") + ")" +
           (stats.packets_dropped_outbound
                ? ", " + dropped_on_way_text(stats.packets_dropped_outbound, "", "into the tunnel")
                : std::string());
}
