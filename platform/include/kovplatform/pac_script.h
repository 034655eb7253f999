#pragma once
// Proxy auto-configuration: a PAC script's FindProxyForURL evaluated by the
// program tirnel-pac-evaluator (pacparser, a library made for PAC files,
// with its own JavaScript engine), started afresh for every evaluation: a
// new process image that inherits no descriptor, memory or signal handler,
// in a session of its own, without root's rights, with limits on CPU time,
// memory and files, ended with its parent and by the time-out. A script that
// loops or breaks the engine costs the caller nothing but the choice. And
// the first usable entry of the script's answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovplatform {

// The largest PAC script evaluated.
inline constexpr size_t kMaxPacScriptBytes = 1u << 20;

struct PacEvaluationOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    // A descriptor that becomes readable when the evaluation is to be given
    // up (an event's, a pipe's); -1 for none.
    int cancel_fd = -1;
};

struct PacEvaluation {
    // The script's answer ("PROXY p:8080; DIRECT"), at most 4 KiB.
    std::optional<std::string> answer;
    // Without an answer: why, in a few words.
    std::string failure;
    // Given up through the cancel descriptor.
    bool cancelled = false;
};

// Evaluates the script for the URL and its host. No answer when the script
// is empty, too large or holds a NUL, when the URL or the host is empty,
// too long or holds a control character, when the script does not parse,
// has no FindProxyForURL, throws or returns nothing, or when the time-out
// passes or the cancel descriptor becomes readable first.
PacEvaluation pac_find_proxy(std::string_view script, const std::string& url, const std::string& host,
                             const PacEvaluationOptions& options = {});

// Where the evaluator program is: this path when set (not empty), else
// tirnel-pac-evaluator in the folder of the module that holds this layer
// (libtirnel.so), else in the folder of the running program.
void set_pac_evaluator_program(const std::string& path);

struct PacChoice {
    bool direct = true;  // no proxy
    std::string host;    // the proxy of a "PROXY host:port" entry
    uint16_t port = 0;
};

// The first entry of an answer this client can use: "DIRECT", or "PROXY"
// (or "HTTP") with a host and a port; "SOCKS" and "HTTPS" entries are
// passed over. nullopt when no entry is usable.
std::optional<PacChoice> pac_first_choice(std::string_view answer);

}  // namespace kovplatform
