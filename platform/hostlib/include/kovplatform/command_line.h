#pragma once
// Pieces of the programs' command lines (the host's and the app's).
#include <string>
#include <vector>

namespace kovplatform {

// The value of the option at arguments[i]: the next argument, which must not
// be empty; i moves onto it. False when there is none.
bool take_option_value(const std::vector<std::string>& arguments, size_t& i, std::string& out);

// Whether the argument asks for the usage text (--help, -h).
bool is_help_option(const std::string& argument);

}  // namespace kovplatform
