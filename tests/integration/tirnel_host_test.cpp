// tirnel-host and libtirnel.so as built: the command line, the files the
// host reads and the reasons it gives, its exit statuses and signals (with a
// stub plug-in that chooses the connect's outcome), a connect that fails
// with a one-line reason, and the module's exports.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/runtime_classes.h"
#include "service_test_support.h"
#include "test_support.h"

namespace {

std::string bin(const std::string& name) { return kovtest::output_dir() + "/" + name; }

struct Result {
    int status = -1;
    std::string err;
};

// The host runs in a network namespace of its own with only loopback, where
// creating one is allowed, so that nothing it starts reaches past loopback.
std::string private_network_prefix() {
    static const std::string prefix =
        kovtest::run_command("unshare --net true 2>/dev/null") == 0
            ? "unshare --net sh -c 'ip link set lo up && exec \"$0\" \"$@\"' "
            : "";
    return prefix;
}

Result run_host(const std::string& arguments, const kovtest::TempDir& dir) {
    std::string err_file = dir.file("stderr.txt");
    std::string command = private_network_prefix() + bin("tirnel-host") + " " + arguments + " >/dev/null 2>" + err_file;
    int raw = system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = kovtest::read_file(err_file);
    return result;
}

// A waiting condition's safety net: reached only when the host misbehaves.
constexpr int kSafetyNetMs = 60000;

bool wait_until(const std::function<bool()>& done) {
    for (int waited = 0; waited < kSafetyNetMs; waited += 10) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// tirnel-host running in the background, its standard error in a file. The
// destructor kills it if it is still running.
class HostProcess {
public:
    HostProcess(const std::vector<std::string>& arguments, std::string err_file, const char* stub_outcome = nullptr)
        : err_file_(std::move(err_file)) {
        std::vector<std::string> argv{bin("tirnel-host")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (stub_outcome)
                setenv("KOVTEST_STUB_CONNECT", stub_outcome, 1);
            std::vector<char*> raw;
            for (std::string& argument : argv)
                raw.push_back(argument.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
    }
    ~HostProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return kovtest::read_file(err_file_); }
    bool err_contains(const std::string& text) const { return err().find(text) != std::string::npos; }
    // Whether the host has the file open (a descriptor links to it).
    bool has_open(const std::string& path) const {
        std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (!dir)
            return false;
        while (dirent* entry = readdir(dir.get())) {
            char target[PATH_MAX];
            ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
                return true;
        }
        return false;
    }
    // The exit status once the host has ended (-1: it did not end by
    // itself, or was killed by a signal).
    int exit_status() {
        int raw = 0;
        bool ended = wait_until([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; });
        if (!ended)
            return -1;
        exited_ = true;
        if (WIFSIGNALED(raw))
            ADD_FAILURE() << "tirnel-host ended by signal " << WTERMSIG(raw) << ": " << err();
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

private:
    std::string err_file_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

const char kProfile[] = "{\"servers\": [\"127.0.0.1:4443\"]}";

TEST(TirnelHost, CommandLine) {
    kovtest::TempDir dir;
    int status = -1;
    std::string help = kovtest::command_output(bin("tirnel-host") + " --help", &status);
    EXPECT_EQ(status, 0);
    for (const char* text : {"--plugin", "--keep-alive", "select INDEX (0 is the first option)", "\n  0 ",
                             "\n  1 ", "\n  2 ", "\n  3 ", "\n  130 "})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    Result bad = run_host("connect", dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tirnel-host: connect needs --profile FILE\n");
}

// What the host refuses before it loads the plug-in: one line naming the
// file and the reason, status 3, and the plug-in never loaded.
TEST(TirnelHost, RefusedInputsNameTheirReason) {
    kovtest::TempDir dir;
    const std::string good = dir.file("profile.json");
    kovtest::write_file(good, kProfile);
    kovtest::write_file(dir.file("bad.json"), "{\"servers\": [1]}");
    kovtest::write_file(dir.file("bad-prompts.txt"), "answer yes\n");
    kovtest::write_file(dir.file("a-file"), "not a directory");
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    struct Case {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"--profile " + dir.file("none.json"),
         "profile " + dir.file("none.json") + " refused: cannot open it: No such file or directory"},
        {"--profile " + dir.file("adir"), "profile " + dir.file("adir") + " refused: it is a directory, not a file"},
        {"--profile " + dir.file("bad.json"),
         "profile " + dir.file("bad.json") + " refused: \"servers\" entry 1 is not a string"},
        {"--profile " + good + " --prompts " + dir.file("adir"),
         "prompt script " + dir.file("adir") + " refused: it is a directory, not a file"},
        {"--profile " + good + " --prompts " + dir.file("bad-prompts.txt"),
         "prompt script " + dir.file("bad-prompts.txt") +
             " refused: line 1: unknown answer kind (text, select or cancel expected)"},
        {"--profile " + good + " --state-dir " + dir.file("a-file"),
         "state directory " + dir.file("a-file") + " cannot be used: Not a directory"},
        {"--profile " + good + " --state-dir " + dir.file("a-file") + "/state",
         "state directory " + dir.file("a-file") + "/state cannot be used: "},
    };
    for (const Case& c : cases) {
        Result result = run_host("connect --channel memory --plugin " + dir.file("no-plugin.so") + " " + c.arguments +
                                     (c.arguments.find("--state-dir") == std::string::npos
                                          ? " --state-dir " + dir.file("state")
                                          : std::string()),
                                 dir);
        EXPECT_EQ(result.status, 3) << c.arguments;
        if (c.line.back() == ' ') {
            // The platform names the reason in its own words.
            EXPECT_EQ(result.err.rfind("tirnel-host: " + c.line, 0), 0u) << result.err;
            EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        } else {
            EXPECT_EQ(result.err, "tirnel-host: " + c.line + "\n") << c.arguments;
        }
    }
}

// The profile or prompt script is a FIFO that no one writes: Ctrl-C and
// SIGTERM end the wait (status 130 and why).
TEST(TirnelHost, SignalsEndTheWaitForAFileWriter) {
    kovtest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kovtest::write_file(dir.file("profile.json"), kProfile);
    struct Case {
        std::vector<std::string> arguments;
        int signal;
        std::string line;
    } cases[] = {
        {{"connect", "--profile", fifo}, SIGINT, "interrupted while reading the profile " + fifo},
        {{"connect", "--profile", dir.file("profile.json"), "--prompts", fifo}, SIGTERM,
         "interrupted while reading the prompt script " + fifo},
    };
    int run = 0;
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        for (const char* more : {"--channel", "memory", "--state-dir"})
            arguments.push_back(more);
        arguments.push_back(dir.file("state"));
        HostProcess host(arguments, dir.file("stderr-" + std::to_string(run++) + ".txt"));
        ASSERT_TRUE(wait_until([&] { return host.has_open(fifo); })) << c.line;
        kill(host.pid(), c.signal);
        EXPECT_EQ(host.exit_status(), 130) << c.line;
        EXPECT_EQ(host.err(), "tirnel-host: " + c.line + "\n");
    }
}

// The exit statuses of a connection, with a plug-in whose connect comes up,
// fails or never comes up.
TEST(TirnelHost, ExitStatusesOfTheConnection) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    struct Case {
        const char* outcome;
        int signal;              // sent once `ready` is on standard error; 0: none
        const char* ready;
        int status;
        std::string last_line;
    } cases[] = {
        {"up", SIGINT, "tirnel-host: connected; Ctrl-C disconnects\n", 0, "tirnel-host: disconnected\n"},
        {"up", SIGTERM, "tirnel-host: connected; Ctrl-C disconnects\n", 0, "tirnel-host: disconnected\n"},
        {"wait", SIGINT, "stub: connecting\n", 130, "tirnel-host: interrupted before the connection came up\n"},
        {"fail", 0, "", 1, "tirnel-host: connection ended: stub refused the connection\n"},
    };
    int run = 0;
    for (const Case& c : cases) {
        // A file per run: the wait for `ready` must not read an earlier run's.
        HostProcess host({"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN, "--profile",
                          dir.file("profile.json"), "--state-dir", dir.file("state")},
                         dir.file("stderr-" + std::to_string(run++) + ".txt"), c.outcome);
        if (c.signal) {
            ASSERT_TRUE(wait_until([&] { return host.err_contains(c.ready); })) << c.outcome << host.err();
            kill(host.pid(), c.signal);
        }
        EXPECT_EQ(host.exit_status(), c.status) << c.outcome;
        std::string err = host.err();
        ASSERT_GE(err.size(), c.last_line.size()) << err;
        EXPECT_EQ(err.substr(err.size() - c.last_line.size()), c.last_line) << c.outcome;
    }
}

TEST(TirnelHost, ConnectFailureEndsWithOneLineReason) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"),
                        "{\"servers\": [\"127.0.0.1:4443\"], \"custom_configuration\": \"<pluginschema><credentials>"
                        "<credential><user>demo</user><pass>Demo-Secret</pass></credential></credentials>"
                        "</pluginschema>\"}");
    kovtest::write_file(dir.file("prompts.txt"), "# no prompt expected\n");
    kovtest::keep_probes_local_in(dir.file("state"));
    Result result = run_host("connect --channel memory --profile " + dir.file("profile.json") + " --state-dir " +
                                 dir.file("state") + " --prompts " + dir.file("prompts.txt"),
                             dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("tirnel-host: connection ended: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    std::string log = kovtest::read_file(dir.file("state/DiagOutputDir/KovQvS.log"));
    EXPECT_NE(log.find("StartKovAgent entered"), std::string::npos);
    EXPECT_NE(log.find("StopKovAgent finished"), std::string::npos);
    EXPECT_EQ(log.find("Demo-Secret"), std::string::npos);

    kovtest::write_file(dir.file("empty.json"), "{\"servers\": []}");
    Result none = run_host("connect --channel memory --profile " + dir.file("empty.json") + " --state-dir " +
                               dir.file("state"),
                           dir);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Cannot find portal address."), std::string::npos) << none.err;
}

TEST(TirnelHost, ModuleExportsTheActivationEntryAndCjson) {
    void* handle = dlopen(bin("libtirnel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get_factory = reinterpret_cast<kovplatform::DllGetActivationFactoryFunction>(
        dlsym(handle, "DllGetActivationFactory"));
    ASSERT_NE(get_factory, nullptr);
    EXPECT_NE(dlsym(handle, "DllCanUnloadNow"), nullptr);
    EXPECT_EQ(dlsym(handle, "kov_log_printf"), nullptr);
    EXPECT_EQ(dlsym(handle, "_ZN10TirnelImpl7ConnectERKSt10shared_ptrIN11kovplatform10VpnChannelEE"), nullptr);
    std::shared_ptr<kovplatform::ActivationFactory> factory;
    ASSERT_EQ(get_factory("Tirnel.TirnelImpl", &factory), 0u);
    auto statics = std::static_pointer_cast<kovplatform::PlugInStaticsFactory>(factory);
    EXPECT_EQ(statics->rotate_log_file(), 0);
    EXPECT_EQ(statics->load_localization_string("Gateway"), "Gateway");
    EXPECT_EQ(get_factory("Tirnel.Missing", &factory), kovplatform::kErrorClassNotAvailable);
    ASSERT_EQ(get_factory("Tirnel.VpnBackgroundTask", &factory), 0u);
    EXPECT_NE(factory->activate_instance(), nullptr);
    // The cJSON API is reached by name through the module.
    using Parse = void* (*)(const char*);
    using Delete = void (*)(void*);
    auto parse = reinterpret_cast<Parse>(dlsym(handle, "cJSON_Parse"));
    auto destroy = reinterpret_cast<Delete>(dlsym(handle, "cJSON_Delete"));
    ASSERT_TRUE(parse && destroy);
    void* json = parse("{\"a\":1}");
    EXPECT_NE(json, nullptr);
    destroy(json);
}

}  // namespace
