#pragma once
// The command line of tirnel-host.
#include <optional>
#include <string>
#include <vector>

// Exit statuses of tirnel-host.
enum HostExit : int {
    kExitDisconnected = 0,      // the connection was up and the user ended it (or --help, --version,
                                // a status shown)
    kExitConnectionFailed = 1,  // the connection failed, or ended on its own (or no host to ask)
    kExitUsage = 2,             // the command line was refused
    kExitSetup = 3,             // refused before the portal is asked: the profile, prompt script,
                                // state directory, privileges, interface or plug-in, another host
                                // holds a lock, or the machine cannot hold the session
    kExitInterrupted = 130,     // a stop signal before the connection was up, or a second one
};

struct HostOptions {
    std::string command;    // "connect" or "status"
    std::string profile;
    std::string state_dir;
    std::string prompts;    // scripted answers; empty: the terminal
    std::string plugin;     // the module; empty: libtirnel.so next to the host
    std::string channel = "tun";  // "tun" or "memory"
    std::string interface_name = "tirnel%d";
    int keep_alive_ms = 10000;
    int status_interval_minutes = 0;  // 0: a status line only on SIGUSR1
    // The folder of the machine's host lock when a test gives one (only on
    // the command line, never from the environment); empty: /run/tirnel.
    std::string run_dir;
    // Packet workers per direction: one moves the most packets per CPU
    // second here, and no more per second (see the README).
    int workers = 1;
    bool help = false;
    bool version = false;
};

struct HostOptionsResult {
    std::optional<HostOptions> options;
    std::string error;  // why the command line was refused
};

HostOptionsResult parse_host_options(const std::vector<std::string>& arguments);

extern const char kHostUsage[];
