#pragma once
// The evaluator's input: "URL\nHOST\nSCRIPT" read from a descriptor to its
// end, every part bounded.
#include <optional>
#include <string>

namespace pac_evaluator {

struct PacInput {
    std::string url;
    std::string host;
    std::string script;
};

// nullopt when the input cannot be read, is larger than its parts allow, or
// is not "URL\nHOST\nSCRIPT" with a URL and a host free of control
// characters and a script without a NUL.
std::optional<PacInput> read_pac_input(int fd);

}  // namespace pac_evaluator
