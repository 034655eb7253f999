#pragma once
// Pieces of the programs' command lines (the host's and the app's).
#include <functional>
#include <string>
#include <vector>

namespace kovplatform {

// The value of the option at arguments[i]: the next argument, which must not
// be empty; i moves onto it. False when there is none.
bool take_option_value(const std::vector<std::string>& arguments, size_t& i, std::string& out);

// Whether the argument asks for the usage text (--help, -h).
bool is_help_option(const std::string& argument);

// An option that takes a value: take stores it and says whether it is
// accepted; refusal is the message when the value is missing or refused.
struct ValueOption {
    std::string name;
    std::function<bool(const std::string&)> take;
    std::string refusal;
};

// An option whose value is a text stored as it stands.
ValueOption text_option(std::string name, std::string& out, std::string refusal);

struct CommandLineScan {
    bool help = false;    // --help or -h came before anything refused
    std::string command;  // the command word
    std::string error;    // why the command line was refused; empty: accepted
};

// Reads a program's arguments: one command word of commands (a second one is
// refused), the options with their values, and the help option, which ends
// the reading. A command line without a command word is refused.
CommandLineScan scan_command_line(const std::vector<std::string>& arguments, const std::vector<std::string>& commands,
                                  const std::vector<ValueOption>& options);

}  // namespace kovplatform
