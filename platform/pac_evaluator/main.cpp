// tirnel-pac-evaluator: evaluates one proxy auto-configuration script for
// one URL, in a process image of its own. The platform layer starts it for
// every evaluation (platform/src/pac_script.cpp), so that a script that
// loops, eats memory or breaks the script engine costs nothing but its
// answer, and sees nothing of the client: no descriptor, no memory, no
// signal handler and no root rights of the process that started it.
//
//   tirnel-pac-evaluator PARENT-PID  < "URL\nHOST\nSCRIPT"  > ANSWER
//
// The exit statuses are those of pac_evaluator_protocol.h.
#include <pacparser.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "confinement.h"
#include "pac_evaluator_protocol.h"
#include "pac_input.h"

namespace {

using namespace kovplatform::pac_evaluator;

// pacparser writes its errors to standard error unless told otherwise.
int quiet(const char*, va_list) {
    return 0;
}

bool write_fully(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t sent = write(fd, data, length);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// A process id given in decimal, or -1.
pid_t parse_pid(const char* text) {
    if (!text || !*text || std::strlen(text) > 9 || std::strspn(text, "0123456789") != std::strlen(text))
        return -1;
    return static_cast<pid_t>(std::atol(text));
}

}  // namespace

// Every way out is _exit: no exit handlers run (a sanitizer's leak check
// would count the script engine's memory, which the end of the process
// frees anyway).
int main(int argc, char** argv) {
    const pid_t parent = argc == 2 ? parse_pid(argv[1]) : -1;
    if (parent <= 0)
        _exit(kBadInput);
    std::string why;
    if (!pac_evaluator::confine_process(parent, why)) {
        if (why.empty())
            _exit(kParentGone);
        const std::string line = std::string(kProgramName) + ": " + why + "\n";
        write_fully(2, line.data(), line.size());
        _exit(kNotConfined);
    }
    std::optional<pac_evaluator::PacInput> input = pac_evaluator::read_pac_input(0);
    if (!input)
        _exit(kBadInput);
    pacparser_set_error_printer(quiet);
    if (!pacparser_init() || !pacparser_parse_pac_string(input->script.c_str()))
        _exit(kNoParse);
    const char* answer = pacparser_find_proxy(input->url.c_str(), input->host.c_str());
    if (!answer || !*answer)
        _exit(kNoAnswer);
    const size_t length = std::strlen(answer);
    if (length > kMaxAnswerBytes)
        _exit(kAnswerTooLarge);
    _exit(write_fully(1, answer, length) ? kAnswered : kNoAnswer);
}
