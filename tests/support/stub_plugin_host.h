#pragma once
// tirnel-host as built, run with a plug-in module the test names (the stub
// plug-in of peers/stub_plugin_module.cpp, whose outcomes the environment
// chooses): in the background with its standard error in a file, or on a
// pseudo-terminal of its own. Conditions are waited for with a deadline
// that is a safety net only.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "pseudo_terminal.h"
#include "test_support.h"

namespace kovtest {

// The command that runs tirnel-host with the arguments and the stub
// plug-in's outcomes (null: the stub's default) and further choices
// ("NAME=VALUE").
inline std::vector<std::string> host_command(const std::vector<std::string>& arguments, const char* stub_outcome,
                                             const char* stub_disconnect,
                                             const std::vector<std::string>& environment = {}) {
    std::vector<std::string> command{"/usr/bin/env"};
    if (stub_outcome)
        command.push_back(std::string("KOVTEST_STUB_CONNECT=") + stub_outcome);
    if (stub_disconnect)
        command.push_back(std::string("KOVTEST_STUB_DISCONNECT=") + stub_disconnect);
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(output_dir() + "/tirnel-host");
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// tirnel-host running in the background, its standard error in a file. The
// destructor kills it if it is still running.
class HostProcess {
public:
    HostProcess(const std::vector<std::string>& arguments, std::string err_file, const char* stub_outcome = nullptr,
                const char* stub_disconnect = nullptr, const std::vector<std::string>& environment = {})
        : err_file_(std::move(err_file)) {
        if (child_.start(host_command(arguments, stub_outcome, stub_disconnect, environment),
                         {ChildProcess::Output::null(), ChildProcess::Output::file(err_file_), ""}))
            pid_ = child_.pid();
    }
    ~HostProcess() { child_.kill_now(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }  // as started, for messages; signals go through send_signal
    bool running() { return child_.running(); }
    bool send_signal(int number) { return child_.send_signal(number); }
    std::string err() const { return read_file(err_file_); }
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
        if (!wait_until([&] { return !child_.running(); }))
            return -1;
        const int status = child_.wait();
        if (status < 0)
            ADD_FAILURE() << "tirnel-host ended by a signal: " << err();
        return status;
    }

private:
    std::string err_file_;
    ChildProcess child_;
    pid_t pid_ = -1;
};

// tirnel-host on a pseudo-terminal of its own: its controlling terminal,
// standard input, output and error, as in a user's shell. The destructor
// kills it if it is still running.
class HostOnTerminal {
public:
    HostOnTerminal(const std::vector<std::string>& arguments, const char* stub_outcome,
                   const std::vector<std::string>& environment = {}) {
        if (terminal_.ok() &&
            child_.start_on_terminal(host_command(arguments, stub_outcome, nullptr, environment), terminal_.name()))
            pid_ = child_.pid();
    }
    ~HostOnTerminal() { child_.kill_now(); }
    HostOnTerminal(const HostOnTerminal&) = delete;
    HostOnTerminal& operator=(const HostOnTerminal&) = delete;

    bool started() const { return pid_ > 0 && terminal_.ok(); }
    pid_t pid() const { return pid_; }  // as started, for messages; signals go through send_signal
    bool send_signal(int number) { return child_.send_signal(number); }
    // Everything the host wrote to its terminal so far.
    const std::string& screen() { return terminal_.screen(); }
    bool shows(const std::string& text) { return terminal_.shows(text); }
    bool echo_on() const { return terminal_.echo_on(); }
    // Keys typed at the terminal.
    void type(const std::string& keys) { terminal_.type(keys); }
    int exit_status() {
        if (!wait_until([&] { return !child_.running(); }))
            return -1;
        return child_.wait();
    }

private:
    PseudoTerminal terminal_;  // outlives the host (declared first)
    ChildProcess child_;
    pid_t pid_ = -1;
};

}  // namespace kovtest
