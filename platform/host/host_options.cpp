/*
 * Holds the usage text and turns the argument list into a HostOptions or a reason for refusal. A
 * table ties options to the fields they fill; the scan of the command line calls these entries,
 * which write straight into the local options and note the option's name. Checks that depend on
 * the command come after the scan, once it is known. A result carries either options or a
 * non-empty error, so a partly filled HostOptions does not leave with a refusal.
 */
#include "host_options.h"

#include <cstdlib>

#include "kovplatform/command_line.h"

// The ranges and defaults quoted here are typed by hand: a change to the table in
// parse_host_options or to the defaults in HostOptions has to be made here too.
const char kHostUsage[] =
    "usage: tirnel-host connect --profile FILE [--state-dir DIR] [--prompts FILE]\n"
    "                           [--plugin PATH] [--channel tun|memory] [--interface NAME]\n"
    "                           [--keep-alive MS] [--status-interval MINUTES] [--workers N]\n"
    "       tirnel-host status [--state-dir DIR]\n"
    "       tirnel-host --help | --version\n"
    "\n"
    "  connect        load the plug-in, start the VPN connection of the profile and carry\n"
    "                 its packets until Ctrl-C (a clean disconnect) or until it fails\n"
    "  status         print the status line of the host that runs with the state directory\n"
    "                 (status 1 when none runs); it signals no process\n"
    "  --profile      the VPN profile (JSON: servers, server_uris, custom_configuration)\n"
    "  --state-dir    the client's state directory (else TIRNEL_STATE_DIR, else the default)\n"
    "  --prompts      answer the plug-in's prompts from this script instead of the terminal,\n"
    "                 one answer a line: text VALUE, select INDEX (0 is the first option),\n"
    "                 sso VALUE (a sign-in's user name, then its cookie or token), cancel\n"
    "  --plugin       the plug-in module (default: libtirnel.so next to tirnel-host)\n"
    "  --channel      tun: a TUN device (needs root, or CAP_NET_ADMIN with access to\n"
    "                 /dev/net/tun and write access to /run/tirnel); memory: no device (tests)\n"
    "  --interface    the TUN interface name (default tirnel%d)\n"
    "  --keep-alive   keep-alive interval in milliseconds, 0 for none (default 10000)\n"
    "  --status-interval  print a status line every MINUTES while connected (1-1440;\n"
    "                 default: only on SIGUSR1 or tirnel-host status)\n"
    "  --run-dir      for tests: the folder of the machine's host lock instead of /run/tirnel\n"
    "  --workers      packet workers per direction, 1-16 (default 1: more cost CPU on each\n"
    "                 packet for their hand-offs and move no more packets)\n"
    "\n"
    "Signals:\n"
    "  INT (Ctrl-C), TERM, HUP, QUIT  disconnect cleanly at any stage (a prompt or a\n"
    "                 connect in progress is cancelled); a second INT, TERM or QUIT while\n"
    "                 disconnecting removes the interface and its routes and exits without\n"
    "                 the logout\n"
    "  USR1           print one status line (gateway, tunnel, addresses, uptime, traffic;\n"
    "                 before the connection is up, the stage the connect is in)\n"
    "  PIPE, USR2     ignored\n"
    "  ALRM, VTALRM, PROF, XCPU, XFSZ, PWR  taken like TERM\n"
    "\n"
    "Exit status:\n"
    "  0    the connection was up and Ctrl-C (or TERM, HUP, QUIT) ended it cleanly\n"
    "  1    the connection failed, or ended on its own (the reason is on standard error)\n"
    "  2    the command line was refused\n"
    "  3    refused before the portal was asked anything: the profile, the prompt script,\n"
    "       the state directory or the plug-in; the TUN channel lacks the privileges it\n"
    "       needs, or its interface cannot be made; another tirnel-host runs with the same\n"
    "       state directory or (with the TUN channel) on this machine; with the TUN channel,\n"
    "       the machine cannot hold the session: a kernel without nf_tables, table 7270 or\n"
    "       priority 7270 in use by another program, a VRF device's rule ahead of the\n"
    "       session's, or routes or rules that cannot be read. For status: the state\n"
    "       directory is missing or refused\n"
    "  130  interrupted (Ctrl-C, TERM, HUP, QUIT) before the connection was up, or a\n"
    "       second Ctrl-C (TERM, QUIT) while disconnecting\n";

namespace {

// A decimal number from low to high, the whole text.
bool parse_number(const std::string& text, long low, long high, int& out) {
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    // The end pointer must have reached the terminator, so "12x" is refused; an empty text would
    // pass that test and has its own. A number too big for long comes back as LONG_MAX, which is
    // above the high bounds used here, so errno need not be read. out keeps its default on
    // refusal.
    if (text.empty() || *end != '\0' || number < low || number > high)
        return false;
    out = static_cast<int>(number);
    return true;
}

}  // namespace

HostOptionsResult parse_host_options(const std::vector<std::string>& arguments) {
    using kovplatform::text_option;
    HostOptions options;
    // Taken only as the sole argument, before the scan, so it needs no command.
    if (arguments.size() == 1 && arguments[0] == "--version") {
        options.version = true;
        return {options, {}};
    }
    // Builds the take function of a numeric option: the bounds are copied into it, while out stays
    // a reference to the field in options, which therefore has to outlive the scan.
    const auto number = [](int& out, long low, long high) {
        return [&out, low, high](const std::string& text) { return parse_number(text, low, high, out); };
    };
    std::vector<kovplatform::ValueOption> table = {
        text_option("--profile", options.profile, "--profile needs a file"),
        text_option("--state-dir", options.state_dir, "--state-dir needs a directory"),
        text_option("--prompts", options.prompts, "--prompts needs a file"),
        text_option("--plugin", options.plugin, "--plugin needs a path"),
        text_option("--interface", options.interface_name, "--interface needs a name"),
        text_option("--run-dir", options.run_dir, "--run-dir needs a directory"),
        {"--channel",
         [&](const std::string& value) {
             // Stored before it is checked.
             options.channel = value;
             return value == "tun" || value == "memory";
         },
         "--channel takes tun or memory"},
        {"--keep-alive", number(options.keep_alive_ms, 0, 3600000),
         "--keep-alive takes milliseconds from 0 to 3600000"},
        {"--status-interval", number(options.status_interval_minutes, 1, 1440),
         "--status-interval takes minutes from 1 to 1440"},
        {"--workers", number(options.workers, 1, 16), "--workers takes a number from 1 to 16"}};
    // Which options came, for the commands that take only some of them.
    std::vector<std::string> given;
    // Wraps the take functions in place, hence the loop by reference, and before the scan that
    // calls them. The name is noted first, then the original function decides on the value.
    for (kovplatform::ValueOption& option : table)
        option.take = [&given, name = option.name, take = std::move(option.take)](const std::string& value) {
            given.push_back(name);
            return take(value);
        };
    const kovplatform::CommandLineScan scan = kovplatform::scan_command_line(arguments, {"connect", "status"}, table);
    options.help = scan.help;
    options.command = scan.command;
    // A scan error wins over help: the options are dropped even if --help was seen.
    if (!scan.error.empty())
        return {std::nullopt, scan.error};
    // Returns ahead of the checks below, so --help works without a profile.
    if (options.help)
        return {options, {}};
    if (options.command == "status") {
        // The names tell what the fields cannot: "status --workers 1" leaves workers at its
        // default of 1, yet is refused with "status takes only --state-dir, not --workers". The
        // first such option in the order given is the one named.
        for (const std::string& name : given)
            if (name != "--state-dir")
                return {std::nullopt, "status takes only --state-dir, not " + name};
        return {options, {}};
    }
    if (options.profile.empty())
        return {std::nullopt, "connect needs --profile FILE"};
    return {options, {}};
}
