#pragma once
// The command channel driven by the independent agent of
// tests/peers/command_channel_client.py.
#include <cstdio>
#include <string>

#include "test_support.h"
#include "translate_key.h"

namespace kovtest {

// Runs the agent with the scenario; its one line of output ("open" or
// "closed").
inline std::string run_channel_client(uint16_t port, const std::string& scenario) {
    std::string command = "/usr/bin/python3 " + source_dir() + "/peers/command_channel_client.py " +
                          std::to_string(port) + " " + translate_key_hex() + " '" + scenario + "'";
    std::string out = command_output(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace kovtest
