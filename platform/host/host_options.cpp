#include "host_options.h"

#include <cstdlib>

#include "kovplatform/command_line.h"

const char kHostUsage[] =
    "usage: tirnel-host connect --profile FILE [--state-dir DIR] [--prompts FILE]\n"
    "                           [--plugin PATH] [--channel tun|memory] [--interface NAME]\n"
    "                           [--keep-alive MS] [--status-interval MINUTES]\n"
    "       tirnel-host --help\n"
    "\n"
    "  connect        load the plug-in, start the VPN connection of the profile and carry\n"
    "                 its packets until Ctrl-C (a clean disconnect) or until it fails\n"
    "  --profile      the VPN profile (JSON: servers, server_uris, custom_configuration)\n"
    "  --state-dir    the client's state directory (else TIRNEL_STATE_DIR, else the default)\n"
    "  --prompts      answer the plug-in's prompts from this script instead of the terminal,\n"
    "                 one answer a line: text VALUE, select INDEX (0 is the first option),\n"
    "                 sso VALUE (a sign-in's user name, then its cookie or token), cancel\n"
    "  --plugin       the plug-in module (default: libtirnel.so next to tirnel-host)\n"
    "  --channel      tun: a TUN device (needs CAP_NET_ADMIN); memory: no device (tests)\n"
    "  --interface    the TUN interface name (default tirnel%d)\n"
    "  --keep-alive   keep-alive interval in milliseconds, 0 for none (default 10000)\n"
    "  --status-interval  print a status line every MINUTES while connected (1-1440;\n"
    "                 default: only on SIGUSR1)\n"
    "\n"
    "Signals:\n"
    "  INT (Ctrl-C), TERM, HUP, QUIT  disconnect cleanly at any stage (a prompt or a\n"
    "                 connect in progress is cancelled); a second INT, TERM or QUIT while\n"
    "                 disconnecting removes the interface and its routes and exits without\n"
    "                 the logout\n"
    "  USR1           print one status line (gateway, tunnel, addresses, uptime, traffic)\n"
    "  PIPE, USR2     ignored\n"
    "\n"
    "Exit status:\n"
    "  0    the connection was up and Ctrl-C (or TERM, HUP) ended it cleanly\n"
    "  1    the connection failed, or ended on its own (the reason is on standard error)\n"
    "  2    the command line was refused\n"
    "  3    the profile, the prompt script, the state directory or the plug-in was refused,\n"
    "       or another tirnel-host runs with the same state directory\n"
    "  130  interrupted (Ctrl-C, TERM, HUP, QUIT) before the connection was up, or a\n"
    "       second Ctrl-C (TERM, QUIT) while disconnecting\n";

namespace {

// A decimal number from low to high, the whole text.
bool parse_number(const std::string& text, long low, long high, int& out) {
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number < low || number > high)
        return false;
    out = static_cast<int>(number);
    return true;
}

}  // namespace

HostOptionsResult parse_host_options(const std::vector<std::string>& arguments) {
    HostOptions options;
    bool have_command = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (kovplatform::is_help_option(argument)) {
            options.help = true;
            return {options, {}};
        }
        auto value = [&](std::string& out) { return kovplatform::take_option_value(arguments, i, out); };
        if (argument == "connect" && !have_command) {
            have_command = true;
        } else if (argument == "--profile") {
            if (!value(options.profile))
                return {std::nullopt, "--profile needs a file"};
        } else if (argument == "--state-dir") {
            if (!value(options.state_dir))
                return {std::nullopt, "--state-dir needs a directory"};
        } else if (argument == "--prompts") {
            if (!value(options.prompts))
                return {std::nullopt, "--prompts needs a file"};
        } else if (argument == "--plugin") {
            if (!value(options.plugin))
                return {std::nullopt, "--plugin needs a path"};
        } else if (argument == "--interface") {
            if (!value(options.interface_name))
                return {std::nullopt, "--interface needs a name"};
        } else if (argument == "--channel") {
            if (!value(options.channel) || (options.channel != "tun" && options.channel != "memory"))
                return {std::nullopt, "--channel takes tun or memory"};
        } else if (argument == "--keep-alive") {
            std::string text;
            if (!value(text) || !parse_number(text, 0, 3600000, options.keep_alive_ms))
                return {std::nullopt, "--keep-alive takes milliseconds from 0 to 3600000"};
        } else if (argument == "--status-interval") {
            std::string text;
            if (!value(text) || !parse_number(text, 1, 1440, options.status_interval_minutes))
                return {std::nullopt, "--status-interval takes minutes from 1 to 1440"};
        } else {
            return {std::nullopt, "unknown argument: " + argument};
        }
    }
    if (!have_command)
        return {std::nullopt, "no command (try --help)"};
    if (options.profile.empty())
        return {std::nullopt, "connect needs --profile FILE"};
    return {options, {}};
}
