/*
 * Holds the usage text and turns the argument list into options through the shared command-line
 * scanner. The scanner is given the accepted commands and references to the two text fields; the
 * other fields are filled from its result. The caller gets either options or an error text.
 */
#include "velmora_options.h"

#include "kovplatform/command_line.h"

// Repeats the file names of MainPage.cpp and the statuses of VelmoraExit, so a change to either
// needs one here.
const char kVelmoraUsage[] =
    "usage: velmora version [--state-dir DIR] [--plugin PATH]\n"
    "       velmora share [--state-dir DIR] [--plugin PATH]\n"
    "       velmora --version\n"
    "       velmora --help\n"
    "\n"
    "  version      print the client's version (and note the app's start and end in the\n"
    "               plug-in's log when the state directory exists: none is made for it);\n"
    "               a state directory that is given must exist\n"
    "  --version    print the client's version only (no state directory, no plug-in)\n"
    "  share        pack the logs (KovQvS.log, KovQvS.log.old, kov_qv_event.log,\n"
    "               kov_qv_event.log.old, tirnel-host.log, tirnel-host.log.old, those\n"
    "               that exist) into\n"
    "               DiagOutputDir/QV.zip of the state directory and print the archive's\n"
    "               path; the state directory and the plug-in's log must exist\n"
    "  --state-dir  the client's state directory (else TIRNEL_STATE_DIR, else the default)\n"
    "  --plugin     the plug-in module (default: libtirnel.so next to velmora)\n"
    "\n"
    "The app tells the plug-in's log when it starts (\"App is going to be resumed.\") and\n"
    "when it ends (\"App is going to be suspended.\").\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  there is no log to share, or the archive could not be written\n"
    "  2  the command line was refused\n"
    "  3  the state directory does not exist (share, or version with --state-dir or\n"
    "     TIRNEL_STATE_DIR) or was refused\n";

VelmoraOptionsResult parse_velmora_options(const std::vector<std::string>& arguments) {
    VelmoraOptions options;
    // The option descriptions refer to strings inside options, which therefore has to exist before
    // the scan.
    const kovplatform::CommandLineScan scan = kovplatform::scan_command_line(
        arguments, {"version", "share", "--version"},
        {kovplatform::text_option("--state-dir", options.state_dir, "--state-dir needs a directory"),
         kovplatform::text_option("--plugin", options.plugin, "--plugin needs a path")});
    options.help = scan.help;
    options.command = scan.command;
    // This switch is scanned as a command, so command holds "--version" as well; main tests
    // version_only before it looks at the command.
    options.version_only = scan.command == "--version";
    // The fields may be partly filled by now, but a refused line returns nullopt and drops them.
    if (!scan.error.empty())
        return {std::nullopt, scan.error};
    return {options, {}};
}
