#pragma once
// tirnel-host on a pseudo-terminal of the test's own, answering its prompts
// there: the test reads the screen and types, as a user at the terminal
// does. The host is stopped before the terminal goes.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "pseudo_terminal.h"
#include "test_support.h"

namespace kovtest {

class TerminalHost {
public:
    ~TerminalHost() { host_.stop(); }

    bool start(const std::vector<std::string>& arguments) {
        return terminal_.ok() && host_.start_on_terminal(arguments, terminal_.name());
    }

    // Until the screen shows what seen looks for, or the host has ended;
    // the deadline is a safety net only. True when seen.
    bool wait_for(const std::function<bool(const std::string&)>& seen) {
        wait_until([&] { return seen(Read()) || !host_.running(); }, std::chrono::minutes(3));
        return seen(Read());
    }
    bool wait_for_text(const std::string& text) {
        return wait_for([&](const std::string& screen) { return screen.find(text) != std::string::npos; });
    }
    // Until the host has ended; its exit status (-1 when it did not end).
    int wait_for_end() {
        wait_for([](const std::string&) { return false; });
        return host_.running() ? -1 : host_.wait();
    }
    void type(const std::string& text) { terminal_.type(text); }
    const std::string& Read() { return terminal_.screen(); }
    ChildProcess& process() { return host_; }

private:
    PseudoTerminal terminal_;  // outlives the host (declared first)
    ChildProcess host_;
};

}  // namespace kovtest
