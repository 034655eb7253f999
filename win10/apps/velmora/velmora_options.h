#pragma once
// The command line of velmora.
#include <optional>
#include <string>
#include <vector>

// Exit statuses of velmora.
enum VelmoraExit : int {
    kVelmoraDone = 0,        // the command did its work (or --help)
    kVelmoraShareFailed = 1, // no log to share, or the archive could not be written
    kVelmoraRefused = 2,       // the command line was refused
    kVelmoraSetup = 3,       // the state directory is missing (share, or named for version) or was refused
};

struct VelmoraOptions {
    std::string command;    // "version", "share" or "--version"
    std::string state_dir;  // empty: TIRNEL_STATE_DIR, else the default
    std::string plugin;     // empty: libtirnel.so next to velmora
    bool help = false;
    bool version_only = false;  // --version: the version text, nothing else
};

struct VelmoraOptionsResult {
    std::optional<VelmoraOptions> options;
    std::string error;  // why the command line was refused
};

VelmoraOptionsResult parse_velmora_options(const std::vector<std::string>& arguments);

extern const char kVelmoraUsage[];
