#pragma once
// The command channel driven by the independent agent of
// tests/peers/command_channel_client.py.
#include <cstdio>
#include <string>

#include "CTranslate.h"
#include "test_support.h"

namespace kovtest {

// The channel's key in hex, as the agent is given it.
inline std::string channel_key_hex() {
    char passphrase[256];
    int length = translate_passphrase(passphrase, sizeof passphrase);
    unsigned char digest[KOV_TRANSLATE_DIGEST_SIZE];
    translate_derive_key(reinterpret_cast<unsigned char*>(passphrase), length, digest);
    std::string hex;
    char part[3];
    for (int twice = 0; twice < 2; ++twice)
        for (unsigned char byte : digest) {
            std::snprintf(part, sizeof part, "%02x", byte);
            hex += part;
        }
    return hex;
}

// Runs the agent with the scenario; its one line of output ("open" or
// "closed").
inline std::string run_channel_client(uint16_t port, const std::string& scenario) {
    std::string command = "/usr/bin/python3 " + source_dir() + "/peers/command_channel_client.py " +
                          std::to_string(port) + " " + channel_key_hex() + " '" + scenario + "'";
    std::string out = command_output(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace kovtest
