#pragma once
// What the tests of the TUN channel share: the commands they set up and look
// with (ip, nft), and the lines a channel tells (its diagnostic log and its
// notices for the user).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "kovplatform/tun_vpn_channel.h"

namespace kovtest {

// Runs the program and expects it to succeed; its standard output.
inline std::string run_ok(std::vector<std::string> args) {
    std::string command;
    for (const std::string& arg : args)
        command += arg + " ";
    std::string text;
    EXPECT_EQ(run_args(std::move(args), &text), 0) << command;
    return text;
}

// The lines, each followed by "; ", for a test's message.
inline std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& item : list)
        out += item + "; ";
    return out;
}

// The lines a channel tells, kept for the test to read.
class ChannelLines {
public:
    // A test channel's options ("tirneltest%d", never the machine's
    // resolver) whose lines come here.
    kovplatform::TunVpnChannel::TunOptions options() {
        kovplatform::TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirneltest%d";
        tun.use_resolvectl = false;
        tun.diagnostic_log = [this](std::string_view message) {
            std::lock_guard guard(lock_);
            log_.emplace_back(message);
        };
        tun.notice = [this](std::string_view message) {
            std::lock_guard guard(lock_);
            notices_.emplace_back(message);
        };
        return tun;
    }
    std::vector<std::string> log() {
        std::lock_guard guard(lock_);
        return log_;
    }
    std::vector<std::string> notices() {
        std::lock_guard guard(lock_);
        return notices_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        log_.clear();
        notices_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> log_;
    std::vector<std::string> notices_;
};

}  // namespace kovtest
