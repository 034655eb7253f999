#pragma once
// The command line of tirnel-host.
#include <optional>
#include <string>
#include <vector>

struct HostOptions {
    std::string profile;
    std::string state_dir;
    std::string prompts;    // scripted answers; empty: the terminal
    std::string plugin;     // the module; empty: libtirnel.so next to the host
    std::string channel = "tun";  // "tun" or "memory"
    std::string interface_name = "tirnel%d";
    int keep_alive_ms = 10000;
    bool help = false;
};

struct HostOptionsResult {
    std::optional<HostOptions> options;
    std::string error;  // why the command line was refused
};

HostOptionsResult parse_host_options(const std::vector<std::string>& arguments);

extern const char kHostUsage[];
