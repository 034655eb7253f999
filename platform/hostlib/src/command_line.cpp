#include "kovplatform/command_line.h"

namespace kovplatform {

bool take_option_value(const std::vector<std::string>& arguments, size_t& i, std::string& out) {
    if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        return false;
    out = arguments[++i];
    return true;
}

bool is_help_option(const std::string& argument) {
    return argument == "--help" || argument == "-h";
}

}  // namespace kovplatform
