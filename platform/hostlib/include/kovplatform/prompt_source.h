#pragma once
// The host's answerers of the channel's custom prompts: the terminal, or a
// script of answers (tests and unattended runs).
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovplatform/custom_prompt.h"

namespace kovplatform {

// Prompts on a terminal: texts and labels are written to out_fd, answers read
// line by line from in_fd. A hidden input is read with echo off when in_fd
// is a terminal; the terminal's settings come back when the read ends, by an
// answer, a cancel or a failure. End of input at a terminal (or a terminal
// that went away) cancels the prompt; so does a single "." line at an option
// selector. End of input that is no terminal (or no input at all) fails the
// prompt with kErrorNoPromptAnswer, its text saying that there is no
// terminal to ask and where the answer can come from instead.
// Prompts of several threads are shown one at a time. A label's line ends
// when its read does, however it ends, and a line written to out_fd
// through prompt_line.h while a label waits starts a line of its own.
//
// cancel_fd (-1: none) cancels at once every prompt shown or waiting, and
// every later one, from the moment it becomes readable (an event the host
// sets when the user interrupts).
class TerminalPromptSource final : public PromptSource {
public:
    TerminalPromptSource(int in_fd, int out_fd, int cancel_fd = -1)
        : in_fd_(in_fd), out_fd_(out_fd), cancel_fd_(cancel_fd) {}
    void answer(std::span<PromptElement> elements) override;
    // Waits for the answers until the time-out has passed since the prompt
    // was shown; then the prompt fails with kErrorPromptTimeout.
    void answer_within(std::span<PromptElement> elements, std::chrono::milliseconds timeout) override;

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // Shows the prompt and reads its answers; the caller holds lock_.
    void answer_locked(std::span<PromptElement> elements);
    // One line of input; false at its end.
    bool read_line(std::string& line);
    // Waits until in_fd has input (false: there is no input at all); throws
    // the cancel when cancel_fd is set first, the time-out when the deadline
    // passes first.
    bool wait_for_input();
    // The input ended before the answer: a cancel at a terminal, else
    // nobody to ask (why, with where the answer can come from instead).
    [[noreturn]] void end_of_input(const char* nobody_to_ask);
    // Writes the label and reads the answer's line (echo_off: the answer is
    // read without echo); the label's line ends with the read, however it
    // ends. At the end of the input, end_of_input(nobody_to_ask).
    void ask(std::string_view label, bool echo_off, std::string& line, const char* nobody_to_ask);
    void throw_if_cancelled();
    void write_text(std::string_view text);

    int in_fd_;
    int out_fd_;
    int cancel_fd_;
    Deadline deadline_;  // of the prompt being answered
    std::mutex lock_;
};

// A text shown at a terminal prompt: control characters escaped as
// printable_text does, except line breaks, which stay real lines ("\r\n"
// and "\r" become "\n").
std::string prompt_display_text(std::string_view text);

// Answers from a script. Script format, one answer per line, consumed in
// order across all prompts; each input element of a prompt takes the next
// answer, text elements take none:
//
//   # comment (a line starting with '#'; empty lines are skipped as well)
//   text <value>     answers a text input; <value> is the rest of the line
//                    after the single blank, taken exactly (may be empty:
//                    "text" or "text ")
//   select <index>   answers an option selector with a decimal index
//   sso <value>      answers an input that takes a sign-in result
//                    (PromptTextInput::sign_in_result); only such an input
//                    takes it, and such an input takes nothing else
//   cancel           cancels the prompt whose input reaches this line
//
// A prompt that meets an answer of the wrong kind, or runs out of answers,
// fails with kErrorCancelled as a cancel would, and the answers it had taken
// stay consumed. Every prompt shown is counted. The texts of a prompt that
// asks for a sign-in result (where to sign in) are written to the output
// descriptor when one is set, as the terminal would show them.
class ScriptedPromptSource final : public PromptSource {
public:
    // Parses a script; throws PlatformError (invalid argument) naming the
    // line of the first malformed answer. Lines are limited to 4096 bytes and
    // a script to 4096 answers.
    static std::shared_ptr<ScriptedPromptSource> from_text(std::string_view script);
    static std::shared_ptr<ScriptedPromptSource> from_file(const std::string& path);

    void answer(std::span<PromptElement> elements) override;
    // The descriptor the texts of sign-in prompts go to (-1: none).
    void set_output_fd(int fd) { out_fd_ = fd; }

    size_t remaining() const;
    size_t prompts_shown() const;

    struct Answer {
        enum class Kind { Text, Select, SignIn, Cancel } kind;
        std::string text;
        int index = -1;
    };

private:
    ScriptedPromptSource() = default;
    mutable std::mutex lock_;
    std::deque<Answer> answers_;
    size_t prompts_shown_ = 0;
    int out_fd_ = -1;
};

}  // namespace kovplatform
