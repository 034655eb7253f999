#pragma once
// One run of the proxy script evaluator program: started with posix_spawn
// in a session of its own, with default signal handlers, an empty signal
// mask, an empty environment and nothing open but its input and output (one
// stream socket) and standard error on /dev/null; fed its input and read
// for its answer until it ends, the time-out passes or the cancel
// descriptor becomes readable, then killed if need be and always reaped.
#include <string>

#include "kovplatform/pac_script.h"

namespace kovplatform::detail {

// The evaluator program to start (see set_pac_evaluator_program); empty
// with where it was looked for in *searched when it is nowhere.
std::string find_pac_evaluator(std::string* searched);

// Runs the program on the input ("URL\nHOST\nSCRIPT"); as root only a
// program that check_pac_evaluator_trust accepts, else the refusal is the
// failure.
PacEvaluation run_pac_evaluator(const std::string& program, const std::string& input,
                                const PacEvaluationOptions& options);

}  // namespace kovplatform::detail
