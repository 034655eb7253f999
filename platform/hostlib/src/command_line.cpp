/*
 * Turns an argument list into a command, a help request or an error in one pass from left to
 * right. An argument is tried as help, then as the command, then as an option, whose callback
 * stores the value straight into the caller's variable. Values stored before an error or a help
 * request stay stored.
 */
#include "kovplatform/command_line.h"

#include <algorithm>
#include <utility>

namespace kovplatform {

// The index moves onto the value only on success, so the caller's loop then steps past it; a
// missing or empty value leaves i and out as they were.
bool take_option_value(const std::vector<std::string>& arguments, size_t& i, std::string& out) {
    if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        return false;
    out = arguments[++i];
    return true;
}

bool is_help_option(const std::string& argument) {
    return argument == "--help" || argument == "-h";
}

ValueOption text_option(std::string name, std::string& out, std::string refusal) {
    // The callback holds out by reference, so out must outlive the returned option.
    return {std::move(name),
            [&out](const std::string& value) {
                out = value;
                return true;
            },
            std::move(refusal)};
}

CommandLineScan scan_command_line(const std::vector<std::string>& arguments, const std::vector<std::string>& commands,
                                  const std::vector<ValueOption>& options) {
    CommandLineScan scan;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (is_help_option(argument)) {
            scan.help = true;
            return scan;
        }
        // Once a command is set, a second command word falls through to the option lookup.
        if (scan.command.empty() && std::find(commands.begin(), commands.end(), argument) != commands.end()) {
            scan.command = argument;
            continue;
        }
        auto option = std::find_if(options.begin(), options.end(),
                                   [&](const ValueOption& candidate) { return candidate.name == argument; });
        if (option == options.end()) {
            scan.error = "unknown argument: " + argument;
            return scan;
        }
        std::string value;
        // The value is taken unseen, so a "--help" right after an option becomes that option's
        // value.
        if (!take_option_value(arguments, i, value) || !option->take(value)) {
            scan.error = option->refusal;
            return scan;
        }
    }
    if (scan.command.empty())
        scan.error = "no command (try --help)";
    return scan;
}

}  // namespace kovplatform
