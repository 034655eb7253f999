#pragma once
// What the proxy script evaluator (the program tirnel-pac-evaluator) and the
// platform layer that starts it agree on.
//
// The evaluator is started with one argument, the process id of its parent
// (it ends when that process is gone). Its standard input and output are one
// stream socket: it reads "URL\nHOST\nSCRIPT" up to the end of the input,
// evaluates FindProxyForURL(URL, HOST) and writes the answer, then exits
// with one of the statuses below.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "kovplatform/pac_script.h"

namespace kovplatform::pac_evaluator {

inline constexpr char kProgramName[] = "tirnel-pac-evaluator";

// The largest parts of the input and the largest answer.
inline constexpr size_t kMaxUrlBytes = 16 * 1024;
inline constexpr size_t kMaxHostBytes = 1024;
inline constexpr size_t kMaxScriptBytes = kMaxPacScriptBytes;
inline constexpr size_t kMaxAnswerBytes = 4096;

// A URL or host line of the input: not empty, at most max bytes, no
// control character.
inline bool is_input_line(std::string_view text, size_t max) {
    return !text.empty() && text.size() <= max && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// The evaluator's exit statuses.
enum ExitStatus : int {
    kAnswered = 0,
    kBadInput = 2,      // not "URL\nHOST\nSCRIPT", or a part too large
    kNotConfined = 3,   // the limits, the change of user or the call filter could not be set
    kParentGone = 4,    // the process that started it has ended
    kNoParse = 5,       // the script does not parse
    kNoAnswer = 6,      // FindProxyForURL is missing, throws or returns nothing
    kAnswerTooLarge = 7,
};

// The limits the evaluator runs under (the parent's time-out is shorter
// than the CPU limit; the CPU limit holds should the parent fail to end it).
inline constexpr unsigned kCpuSeconds = 10;
inline constexpr unsigned long kAddressSpaceBytes = 512ul << 20;
inline constexpr unsigned kOpenFiles = 32;

}  // namespace kovplatform::pac_evaluator
