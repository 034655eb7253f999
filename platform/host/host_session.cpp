#include "host_session.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovplatform/event.h"
#include "kovplatform/input_file.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/plugin_module.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/profile.h"
#include "kovplatform/prompt_source.h"
#include "kovplatform/runtime_classes.h"
#include "kovplatform/state_dir.h"
#include "kovplatform/tun_vpn_channel.h"
#include "host_connection.h"
#include "host_files.h"
#include "host_lines.h"
#include "host_network_lock.h"
#include "host_log.h"
#include "host_privileges.h"
#include "host_signals.h"
#include "host_status_socket.h"

using namespace kovplatform;

namespace {

// A line whose outside text was made printable already.
int fail_printable(int status, const std::string& line) {
    say_printable_line(line);
    return status;
}

int fail(int status, const std::string& reason) {
    return fail_printable(status, kovplatform::printable_text(reason));
}

constexpr size_t kMaxInputBytes = 1 << 20;

// The text of a file the host reads before the connect; nullopt after the
// failure or the interruption was reported (status set).
std::optional<std::string> read_input(const char* what, const std::string& path, int& status) {
    InputFile file = read_input_file(path, kMaxInputBytes, stop_signal_fd());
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
                                         std::shared_ptr<PromptSource> prompts, std::shared_ptr<HostLog> log,
                                         const std::string& dead_state_dir) {
    VpnChannel::Options channel_options;
    channel_options.configuration = std::move(configuration);
    channel_options.prompts = std::move(prompts);
    if (options.channel == "memory")
        return std::make_shared<MemoryVpnChannel>(channel_options);
    TunVpnChannel::TunOptions tun;
    tun.interface_name = options.interface_name;
    tun.record_path = kovplatform::state_path("tun-channel-record.json");  // the state directory is locked
    // A host killed while it held the machine's lock left what its record
    // names (its rules, routes and rule set): they go too, whichever
    // state directory it had.
    if (!dead_state_dir.empty())
        tun.dead_records.push_back(dead_state_dir + "/tun-channel-record.json");
    // The machine's lock is held: a session of this client that stands here
    // is a dead host's, and what is known as its own goes without a record
    // too (one cut short, or kept aside by an earlier start).
    tun.earlier_runs_dead = true;
    // The channel's diagnostic messages (the plug-in's trace lines among
    // them) are for the log, not for the user's terminal.
    tun.diagnostic_log = [log = std::move(log)](std::string_view text) { log->write(text); };
    // What the channel does on its own while connected (a route put back)
    // is the user's to know.
    tun.notice = [](std::string_view text) { say_printable_line(kovplatform::printable_text(text)); };
    return std::make_shared<TunVpnChannel>(channel_options, tun);
}

// Puts the terminal's settings back when the session ends, by any return.
class TerminalRestore {
public:
    explicit TerminalRestore(int fd) { remember_terminal(fd); }
    ~TerminalRestore() { restore_terminal(); }
    TerminalRestore(const TerminalRestore&) = delete;
    TerminalRestore& operator=(const TerminalRestore&) = delete;
};

// The prompt answerer: the terminal (cancelled when the user interrupts),
// or the script; null after the refusal was reported (status set).
std::shared_ptr<PromptSource> make_prompts(const HostOptions& options, const Event& cancelled, int& status) {
    if (options.prompts.empty())
        return std::make_shared<TerminalPromptSource>(STDIN_FILENO, STDERR_FILENO, cancelled.fd());
    std::optional<std::string> script = read_input("prompt script", options.prompts, status);
    if (!script)
        return nullptr;
    try {
        std::shared_ptr<ScriptedPromptSource> source = ScriptedPromptSource::from_text(*script);
        // Where to sign in is shown as the terminal would show it.
        source->set_output_fd(STDERR_FILENO);
        return source;
    } catch (const PlatformError& error) {
        std::string reason = error.what();
        static constexpr std::string_view kPrefix = "prompt script ";
        if (reason.compare(0, kPrefix.size(), kPrefix) == 0)
            reason.erase(0, kPrefix.size());
        status = fail(kExitSetup, "prompt script " + options.prompts + " refused: " + reason);
        return nullptr;
    }
}

// A lock taken for this process (StateDirLock, NetworkLock: made with
// their arguments and a reason); null after the refusal was reported
// (status set).
template <typename Lock, typename... Arguments>
std::unique_ptr<Lock> take_lock(int& status, const Arguments&... arguments) {
    std::string reason;
    auto lock = std::make_unique<Lock>(arguments..., reason);
    if (!reason.empty()) {
        status = fail(kExitSetup, reason);
        return nullptr;
    }
    return lock;
}

// The state directory, checked, held open (in state) and locked for this
// process; null after the refusal was reported (status set).
std::unique_ptr<StateDirLock> lock_state_dir(const HostOptions& options, StateDirCheck& state, int& status) {
    state = check_state_dir();
    std::string path = state.path;
    if (!state.reason.empty()) {
        if (path.empty())
            path = options.state_dir;
        if (const char* env = std::getenv("TIRNEL_STATE_DIR"); path.empty() && env)
            path = env;
        status = fail(kExitSetup, "state directory " + (path.empty() ? std::string("(default)") : path) +
                                      " cannot be used: " + state.reason);
        return nullptr;
    }
    return take_lock<StateDirLock>(status, *state.folder);
}

// The plug-in the module's background task hands over; null after the
// failure was reported (status set).
std::shared_ptr<VpnPlugIn> load_plugin(const HostOptions& options, std::unique_ptr<PluginModule>& module,
                                       int& status) {
    std::shared_ptr<VpnPlugIn> plugin;
    try {
        module = std::make_unique<PluginModule>(options.plugin.empty() ? PluginModule::default_path()
                                                                       : options.plugin);
        auto task = std::static_pointer_cast<BackgroundTask>(
            module->factory("Tirnel.VpnBackgroundTask")->activate_instance());
        auto trigger = std::make_shared<HostTrigger>();
        HostTaskInstance instance(trigger);
        task->run(instance);
        if (!instance.deferral->completed.load()) {
            status = fail(kExitSetup, "the background task did not complete its run");
            return nullptr;
        }
        std::lock_guard guard(trigger->lock);
        plugin = trigger->plugin;
    } catch (const PlatformError& error) {
        status = fail(kExitSetup, error.what());
        return nullptr;
    }
    if (!plugin)
        status = fail(kExitSetup, "the background task handed over no plug-in");
    return plugin;
}

}  // namespace

int run_host_session(const HostOptions& options) {
    // What the channel needs comes first: without it nothing else matters.
    const std::string lock_folder = network_lock_folder(options.run_dir);
    if (options.channel != "memory")
        if (std::string problem = tun_channel_privilege_problem(lock_folder); !problem.empty())
            return fail(kExitSetup, problem);
    // The module keeps its own platform layer: it takes the state directory
    // from the environment.
    if (!options.state_dir.empty() && setenv("TIRNEL_STATE_DIR", options.state_dir.c_str(), 1) != 0)
        return fail(kExitSetup, "cannot set the state directory");
    if (!install_host_signals())
        return fail(kExitSetup, "cannot install the signal handlers");
    TerminalRestore terminal(STDIN_FILENO);
    Event prompts_cancelled(EventReset::Manual);

    int status = kExitSetup;
    std::optional<std::string> profile_text = read_input("profile", options.profile, status);
    if (!profile_text)
        return status;
    ProfileResult profile = parse_profile(*profile_text);
    if (!profile.configuration)
        return fail_printable(kExitSetup, printable_text("profile " + options.profile + " refused: ") +
                                              profile_reason(profile.error));
    std::shared_ptr<PromptSource> prompts = make_prompts(options, prompts_cancelled, status);
    if (!prompts)
        return status;
    // Before the channel: the channel may clean up after an earlier run of
    // this state directory, which must not be a running one.
    StateDirCheck state;
    std::unique_ptr<StateDirLock> lock = lock_state_dir(options, state, status);
    if (!lock)
        return status;
    const std::string& state_dir = state.path;
    // And before the channel adds a route: one host at a time may hold the
    // routes of this machine (its network namespace).
    std::unique_ptr<NetworkLock> network_lock;
    if (options.channel != "memory" && !(network_lock = take_lock<NetworkLock>(status, lock_folder, state_dir)))
        return status;
    // "tirnel-host status" asks here; a host without it still runs.
    std::string status_reason;
    StatusSocket status_socket(state.folder->fd(), status_reason);
    if (!status_reason.empty())
        fail(kExitSetup, "tirnel-host status will not reach this host: " + status_reason);

    std::shared_ptr<VpnChannel> channel;
    try {
        channel = make_channel(options, std::make_shared<const VpnChannelConfiguration>(*profile.configuration),
                               prompts, std::make_shared<HostLog>(state_dir),
                               network_lock && network_lock->dead_owner_state_dir() != state_dir
                                   ? network_lock->dead_owner_state_dir()
                                   : std::string());
    } catch (const PlatformError& error) {
        return fail(kExitSetup, std::string("cannot open the channel: ") + error.what());
    }
    // What the session needs of the machine is asked before the portal: a
    // refusal after the logins would have spent a one-time password.
    if (auto tun = std::dynamic_pointer_cast<TunVpnChannel>(channel)) {
        try {
            tun->check_can_start();
        } catch (const PlatformError& error) {
            return fail(kExitSetup, error.what());
        }
    }
    std::unique_ptr<PluginModule> module;
    std::shared_ptr<VpnPlugIn> plugin = load_plugin(options, module, status);
    if (!plugin)
        return status;
    // A second Ctrl-C while logging out ends the process at once, once the
    // channel has taken its routes away: the lock's note goes with it, as
    // it goes with a host that ends cleanly.
    auto let_go = [&network_lock] { network_lock.reset(); };
    return HostConnection(channel, plugin, options, prompts_cancelled, status_socket, let_go).run();
}
