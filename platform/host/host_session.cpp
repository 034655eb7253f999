#include "host_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kovplatform/event.h"
#include "kovplatform/input_file.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/profile.h"
#include "kovplatform/prompt_source.h"
#include "kovplatform/runtime_classes.h"
#include "kovplatform/state_dir.h"
#include "kovplatform/tun_vpn_channel.h"
#include "host_files.h"
#include "plugin_module.h"

using namespace kovplatform;

namespace {

// ---- signals through a self-pipe ----

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool install_signal_pipe() {
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void drain_signal_pipe() {
    char bytes[64];
    while (read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

int fail(int status, const std::string& reason) {
    std::fprintf(stderr, "tirnel-host: %s\n", kovplatform::printable_text(reason).c_str());
    return status;
}

constexpr size_t kMaxInputBytes = 1 << 20;

// The text of a file the host reads before the connect; nullopt after the
// failure or the interruption was reported (status set).
std::optional<std::string> read_input(const char* what, const std::string& path, int& status) {
    InputFile file = read_input_file(path, kMaxInputBytes, g_signal_pipe[0]);
    if (file.outcome == InputFile::Outcome::Read)
        return std::move(file.text);
    if (file.outcome == InputFile::Outcome::Interrupted)
        status = fail(kExitInterrupted, std::string("interrupted while reading the ") + what + " " + path);
    else
        status = fail(kExitSetup, std::string(what) + " " + path + " refused: " + file.reason);
    return std::nullopt;
}

// The reason of a refused profile without the parser's own "profile: ".
std::string profile_reason(std::string error) {
    static constexpr std::string_view kPrefix = "profile: ";
    if (error.compare(0, kPrefix.size(), kPrefix) == 0)
        error.erase(0, kPrefix.size());
    return error;
}

// ---- the framework's side of the background task ----

class HostDeferral final : public BackgroundTaskDeferral {
public:
    void complete() override { completed.store(true); }
    std::atomic<bool> completed{false};
};

// Takes the plug-in that the task hands to the channel's event.
class HostTrigger final : public VpnChannelTrigger {
public:
    void process_event(const std::shared_ptr<VpnPlugIn>& plugin) override {
        std::lock_guard guard(lock);
        this->plugin = plugin;
    }
    std::mutex lock;
    std::shared_ptr<VpnPlugIn> plugin;
};

class HostTaskInstance final : public BackgroundTaskInstance {
public:
    explicit HostTaskInstance(std::shared_ptr<HostTrigger> trigger) : trigger_(std::move(trigger)) {}
    std::shared_ptr<BackgroundTaskDeferral> get_deferral() override { return deferral; }
    std::shared_ptr<VpnChannelTrigger> trigger_details() override { return trigger_; }
    std::shared_ptr<HostDeferral> deferral = std::make_shared<HostDeferral>();

private:
    std::shared_ptr<HostTrigger> trigger_;
};

std::shared_ptr<VpnChannel> make_channel(const HostOptions& options,
                                         std::shared_ptr<const VpnChannelConfiguration> configuration,
                                         std::shared_ptr<PromptSource> prompts) {
    VpnChannel::Options channel_options;
    channel_options.configuration = std::move(configuration);
    channel_options.prompts = std::move(prompts);
    if (options.channel == "memory")
        return std::make_shared<MemoryVpnChannel>(channel_options);
    TunVpnChannel::TunOptions tun;
    tun.interface_name = options.interface_name;
    tun.record_path = kovplatform::state_path("tun-channel-record.json");  // the state directory is locked
    tun.diagnostic_log = [](std::string_view text) {
        std::fprintf(stderr, "tirnel-host: channel: %s\n", kovplatform::printable_text(text).c_str());
    };
    return std::make_shared<TunVpnChannel>(channel_options, tun);
}

// Waits until one of the descriptors is readable; the index, or -1.
int wait_readable(std::initializer_list<int> fds) {
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    for (;;) {
        int ready = poll(polls.data(), polls.size(), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        for (size_t i = 0; i < polls.size(); ++i)
            if (polls[i].revents)
                return static_cast<int>(i);
    }
}

}  // namespace

int run_host_session(const HostOptions& options) {
    // The module keeps its own platform layer: it takes the state directory
    // from the environment.
    if (!options.state_dir.empty() && setenv("TIRNEL_STATE_DIR", options.state_dir.c_str(), 1) != 0)
        return fail(kExitSetup, "cannot set the state directory");
    if (!install_signal_pipe())
        return fail(kExitSetup, "cannot install the signal handlers");

    int status = kExitSetup;
    std::optional<std::string> profile_text = read_input("profile", options.profile, status);
    if (!profile_text)
        return status;
    ProfileResult profile = parse_profile(*profile_text);
    if (!profile.configuration)
        return fail(kExitSetup, "profile " + options.profile + " refused: " + profile_reason(profile.error));
    std::shared_ptr<PromptSource> prompts;
    if (options.prompts.empty()) {
        prompts = std::make_shared<TerminalPromptSource>(STDIN_FILENO, STDERR_FILENO);
    } else {
        std::optional<std::string> script = read_input("prompt script", options.prompts, status);
        if (!script)
            return status;
        try {
            prompts = ScriptedPromptSource::from_text(*script);
        } catch (const PlatformError& error) {
            std::string reason = error.what();
            static constexpr std::string_view kPrefix = "prompt script ";
            if (reason.compare(0, kPrefix.size(), kPrefix) == 0)
                reason.erase(0, kPrefix.size());
            return fail(kExitSetup, "prompt script " + options.prompts + " refused: " + reason);
        }
    }
    StateDirCheck state = check_state_dir();
    if (!state.reason.empty()) {
        std::string path = state.path;
        if (path.empty())
            path = options.state_dir;
        if (const char* env = std::getenv("TIRNEL_STATE_DIR"); path.empty() && env)
            path = env;
        return fail(kExitSetup, "state directory " + (path.empty() ? std::string("(default)") : path) +
                                    " cannot be used: " + state.reason);
    }

    std::shared_ptr<VpnChannel> channel;
    std::shared_ptr<VpnPlugIn> plugin;
    std::unique_ptr<PluginModule> module;
    try {
        channel = make_channel(options, std::make_shared<const VpnChannelConfiguration>(*profile.configuration),
                               prompts);
    } catch (const PlatformError& error) {
        return fail(kExitSetup, std::string("cannot open the channel: ") + error.what());
    }
    try {
        module = std::make_unique<PluginModule>(options.plugin.empty() ? PluginModule::default_path()
                                                                       : options.plugin);
        auto task = std::static_pointer_cast<BackgroundTask>(
            module->factory("Tirnel.VpnBackgroundTask")->activate_instance());
        auto trigger = std::make_shared<HostTrigger>();
        HostTaskInstance instance(trigger);
        task->run(instance);
        if (!instance.deferral->completed.load())
            return fail(kExitSetup, "the background task did not complete its run");
        std::lock_guard guard(trigger->lock);
        plugin = trigger->plugin;
    } catch (const PlatformError& error) {
        return fail(kExitSetup, error.what());
    }
    if (!plugin)
        return fail(kExitSetup, "the background task handed over no plug-in");

    PacketLoopOptions loop_options;
    loop_options.keep_alive_interval_ms = options.keep_alive_ms;
    loop_options.log = [](std::string_view text) {
        std::fprintf(stderr, "tirnel-host: packet: %s\n", kovplatform::printable_text(text).c_str());
    };
    PacketLoop loop(channel, plugin, loop_options);
    loop.start();

    // Connect blocks until the connection is up or has failed: its own thread.
    Event connect_done(EventReset::Manual);
    std::string connect_error;
    std::thread connector([&] {
        try {
            plugin->connect(channel);
        } catch (const PlatformError& error) {
            connect_error = error.what();
        } catch (const std::exception& error) {
            connect_error = error.what();
        }
        connect_done.set();
    });

    std::string failure;
    bool interrupted = false;
    bool connect_seen = false;
    bool connected = false;
    for (;;) {
        int which = connect_seen ? wait_readable({g_signal_pipe[0], channel->finished_event().fd()})
                                 : wait_readable({g_signal_pipe[0], channel->finished_event().fd(),
                                                  connect_done.fd()});
        if (which == 0) {
            drain_signal_pipe();
            interrupted = true;
            break;
        }
        if (which == 1) {
            if (channel->state() == ChannelState::Terminated)
                failure = "connection ended: " + channel->termination_message();
            else if (connect_done.is_set() && !connect_error.empty())
                failure = "connect failed: " + connect_error;
            else
                failure = "the channel was stopped";
            break;
        }
        if (which == 2) {
            connect_seen = true;
            if (!connect_error.empty()) {
                failure = "connect failed: " + connect_error;
                break;
            }
            if (channel->state() == ChannelState::Terminated) {
                failure = "connection ended: " + channel->termination_message();
                break;
            }
            connected = true;
            {
                auto* tun = dynamic_cast<TunVpnChannel*>(channel.get());
                std::string status = tun ? tun->status_line() : std::string();
                std::fprintf(stderr, "tirnel-host: connected%s%s; Ctrl-C disconnects\n", status.empty() ? "" : ": ",
                             kovplatform::printable_text(status).c_str());
            }
            continue;
        }
        failure = "waiting failed";
        break;
    }

    // Disconnect on a thread of its own; a second Ctrl-C gives up at once.
    Event disconnect_done(EventReset::Manual);
    std::thread disconnector([&] {
        try {
            plugin->disconnect(channel);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tirnel-host: disconnect: %s\n", kovplatform::printable_text(error.what()).c_str());
        }
        disconnect_done.set();
    });
    while (wait_readable({g_signal_pipe[0], disconnect_done.fd()}) == 0) {
        drain_signal_pipe();
        std::fprintf(stderr, "tirnel-host: interrupted again while disconnecting, exiting\n");
        std::fflush(nullptr);
        _exit(kExitInterrupted);
    }
    disconnector.join();
    connector.join();
    loop.stop();

    if (!failure.empty())
        return fail(kExitConnectionFailed, failure);
    if (interrupted && !connected)
        return fail(kExitInterrupted, "interrupted before the connection came up");
    std::fprintf(stderr, "tirnel-host: disconnected\n");
    return kExitDisconnected;
}
