#include "velmora_options.h"

#include "kovplatform/command_line.h"

const char kVelmoraUsage[] =
    "usage: velmora version [--state-dir DIR] [--plugin PATH]\n"
    "       velmora share [--state-dir DIR] [--plugin PATH]\n"
    "       velmora --help\n"
    "\n"
    "  version      print the client's version\n"
    "  share        pack the plug-in's logs (KovQvS.log, KovQvS.log.old, kov_qv_event.log,\n"
    "               kov_qv_event.log.old, those that exist) into DiagOutputDir/QV.zip of the\n"
    "               state directory and print the archive's path\n"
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
    "  3  the state directory was refused\n";

VelmoraOptionsResult parse_velmora_options(const std::vector<std::string>& arguments) {
    VelmoraOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (kovplatform::is_help_option(argument)) {
            options.help = true;
            return {options, {}};
        }
        auto value = [&](std::string& out) { return kovplatform::take_option_value(arguments, i, out); };
        if ((argument == "version" || argument == "share") && options.command.empty()) {
            options.command = argument;
        } else if (argument == "--state-dir") {
            if (!value(options.state_dir))
                return {std::nullopt, "--state-dir needs a directory"};
        } else if (argument == "--plugin") {
            if (!value(options.plugin))
                return {std::nullopt, "--plugin needs a path"};
        } else {
            return {std::nullopt, "unknown argument: " + argument};
        }
    }
    if (options.command.empty())
        return {std::nullopt, "no command (try --help)"};
    return {options, {}};
}
