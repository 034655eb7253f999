#pragma once
// Whether a process running as root may start the proxy script evaluator
// program: anyone who can change the program, or the folder that holds it,
// could otherwise run code as root in the next evaluation.
#include <string>

namespace kovplatform::detail {

// The program's full path with symbolic links resolved, in *resolved, and
// an empty text when it may be run: always for a process without root's
// rights; for root only when the program and its folder are owned by root
// and writable by neither group nor others. Otherwise one line naming the
// file or folder and what is wrong with it.
std::string check_pac_evaluator_trust(const std::string& program, std::string* resolved);

}  // namespace kovplatform::detail
