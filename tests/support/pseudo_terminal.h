#pragma once
// A pseudo-terminal of the test's own, for a program that talks to a user
// on its terminal: the program starts on it (ChildProcess::start_on_terminal
// with name()), the test reads the screen and types. The terminal's own end
// is kept open, so its settings outlive the program.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kovtest {

class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || !ptsname(master_))
            return;
        name_ = ptsname(master_);
        terminal_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal() {
        for (int fd : {master_, terminal_})
            if (fd >= 0)
                close(fd);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return terminal_ >= 0; }
    // The terminal's path.
    const std::string& name() const { return name_; }

    // Everything written to the terminal so far.
    const std::string& screen() {
        pollfd probe{master_, POLLIN, 0};
        char chunk[512];
        while (poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN)) {
            ssize_t got = read(master_, chunk, sizeof chunk);
            if (got <= 0)
                break;
            screen_.append(chunk, static_cast<size_t>(got));
        }
        return screen_;
    }
    bool shows(const std::string& text) { return screen().find(text) != std::string::npos; }
    bool echo_on() const {
        termios settings{};
        return tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO);
    }
    // Keys typed at the terminal.
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

private:
    int master_ = -1;
    int terminal_ = -1;
    std::string name_;
    std::string screen_;
};

}  // namespace kovtest
